#pragma once
// The server constants: their observation after sign-in and their answers from the local store, where
// the constants observer keeps a copy shared by every member of the device. Stateless; any thread.
#include <memory>
#include <optional>
#include <string>
#include "services/MyHV_Session.h"

class MyHV_Constant;

class MyHV_Constants_Manager {
public:
    explicit MyHV_Constants_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    // Names of the constants the app reads.
    static constexpr const char* ARCHITECTURE_MODE = "ARCHITECTURE_MODE";
    static constexpr const char* SECTION_VISUALIZATION_MODE = "SECTION_VISUALIZATION_MODE";
    static constexpr const char* WITH_SPONSOR_SECTION = "WITH_SPONSOR_SECTION";
    static constexpr const char* STREAMING_ENABLED = "STREAMING_ENABLED";
    static constexpr const char* ADMIN_EMAILS = "ADMIN_EMAILS";
    static constexpr const char* SPONSOR_EMAILS = "SPONSOR_EMAILS";
    static constexpr const char* CONTACTS_EMAIL = "CONTACTS_EMAIL";
    static constexpr const char* CONTACTS_WEBSITE = "CONTACTS_WEBSITE";
    static constexpr const char* APP_DOWNLOAD_LINK_IOS = "APP_DOWNLOAD_LINK_IOS";

    // What an absent constant means to its readers in this layer.
    static constexpr const char* kDefaultArchitectureMode = "TABBAR";
    static constexpr const char* kDefaultSectionVisualizationMode = "VISUALIZATION_MODE_1";

    // Starts the observer of the whole "constants" node (once; removed at logout with the others).
    void initializeConstants();
    // The stored constant of that name, nothing when none is stored.
    std::shared_ptr<MyHV_Constant> getConstant(const std::string& name);
    // The stored constant's value as text (a number as its JSON text), nothing when none is stored.
    std::optional<std::string> getConstantValue(const std::string& name);
    // The stored value exactly as stored (an empty value stays empty), or the default when not stored.
    std::string getArchitectureMode();
    std::string getSectionVisualizationMode();

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
