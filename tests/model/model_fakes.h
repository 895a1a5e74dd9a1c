#pragma once
// Fakes of the services the records ask (MyHV_RecordInterfaces), and helpers shared by the record tests.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/MyHV_Media.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_RecordServices.h"
#include "model/MyHV_ServerValue.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/json.h"

namespace model_test {

// The record services of the test program's one "session": what ScopedHook and SignedIn wire the fakes
// into, and what wire() hands a record (its strings are the app's table, its centre the default one).
std::shared_ptr<MyHV_RecordServices> testServices();

// Hands the test session's services to the record; returns it.
template <class Record>
Record& wire(Record& record) {
    record.setRecordServices(testServices());
    return record;
}
template <class Record>
const std::shared_ptr<Record>& wire(const std::shared_ptr<Record>& record) {
    record->setRecordServices(testServices());
    return record;
}

// The services of a session that has shut down: Interface was wired, its manager is gone.
template <class Interface, class Fake>
MyHV_RecordServicesPtr goneSession() {
    auto services = std::make_shared<MyHV_RecordServices>();
    services->wire<Interface>(std::make_shared<Fake>());  // released at once
    return services;
}

// Wires an instance into the test session for the scope of a test (kept alive meanwhile), then unwires it.
template <class Interface>
class ScopedHook {
public:
    explicit ScopedHook(std::shared_ptr<Interface> instance) : instance_(std::move(instance)) {
        testServices()->wire<Interface>(instance_);
    }
    ~ScopedHook() { testServices()->wire<Interface>(std::shared_ptr<Interface>()); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    std::shared_ptr<Interface> instance_;
};

class FakeDataManager : public MyHV_RecordInterfaces::DataManager {
public:
    explicit FakeDataManager(std::optional<std::string> id) : id(std::move(id)) {}
    std::optional<std::string> getUserLoggedId() override { return id; }
    std::optional<std::string> id;
};

// Signs a member in for the scope of a test (nothing: nobody signed in).
class SignedIn {
public:
    explicit SignedIn(std::optional<std::string> id) : hook_(std::make_shared<FakeDataManager>(std::move(id))) {}

private:
    ScopedHook<MyHV_RecordInterfaces::DataManager> hook_;
};

// A media cache of items by id, whose downloads wait until the test finishes them.
class FakeMediaManager : public MyHV_RecordInterfaces::MediaManager {
public:
    struct Download {
        std::shared_ptr<MyHV_Media> item;
        bool thumbnail;
        Completion completion;
    };

    std::shared_ptr<MyHV_Media> getMedia(const std::string& mediaId) override {
        asked.push_back(mediaId);
        auto it = items.find(mediaId);
        return it == items.end() ? nullptr : it->second;
    }
    void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media> media, Completion completion,
                                       Progress progress) override {
        downloads.push_back({std::move(media), false, std::move(completion)});
    }
    void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media> media, Completion completion,
                                            Progress progress) override {
        downloads.push_back({std::move(media), true, std::move(completion)});
    }

    // Completes the oldest download: with bytes (made valid) or with an error.
    void finish(std::optional<std::vector<std::uint8_t>> bytes) {
        Download d = downloads.front();
        downloads.erase(downloads.begin());
        if (!bytes) {
            d.completion(pf::Error::generic(0));
            return;
        }
        if (d.thumbnail) {
            d.item->setThumbnail_data(MyHV_Media::makeBytes(*bytes));
            d.item->setThumbnailValid();
        } else {
            d.item->setNewData(*bytes);
        }
        d.completion(std::nullopt);
    }

    // An item with both addresses and, when given, valid bytes.
    std::shared_ptr<MyHV_Media> add(const std::string& mediaId, std::optional<std::vector<std::uint8_t>> data = {},
                                    std::optional<std::vector<std::uint8_t>> thumbnail = {}) {
        auto item = std::make_shared<MyHV_Media>();
        item->setMediaId(mediaId);
        item->setData_url("https://files.example/data");
        item->setThumbnail_url("https://files.example/thumb");
        if (data) item->setNewData(*data);
        if (thumbnail) {
            item->setThumbnail_data(MyHV_Media::makeBytes(*thumbnail));
            item->setThumbnailValid();
        }
        items[mediaId] = item;
        return item;
    }

    std::map<std::string, std::shared_ptr<MyHV_Media>> items;
    std::vector<std::string> asked;
    std::vector<Download> downloads;
};

// Public users by id; a member not listed fails with code 0. Answers at once unless `deferred`.
class FakeUsersPublicManager : public MyHV_RecordInterfaces::UsersPublicManager {
public:
    void getUserPublic(const std::string& userId, Completion completion) override;
    // Adds a member with a first and last name and a thumbnail address.
    void add(const std::string& userId, const std::string& firstname, const std::string& lastname);
    void answerPending();

    std::map<std::string, std::shared_ptr<MyHV_User_Public>> users;
    std::vector<std::string> asked;
    bool deferred = false;
    std::vector<std::pair<std::string, Completion>> pending;
};

// The signed-in member's memberships by conversation id.
class FakeUserLoggedManager : public MyHV_RecordInterfaces::UserLoggedManager {
public:
    std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(
        const std::string& conversationId) override;
    void enableNotificationForConversation(const std::string& conversationId) override {
        calls.push_back("enable " + conversationId);
    }
    void disableNotificationForConversation(const std::string& conversationId) override {
        calls.push_back("disable " + conversationId);
    }
    bool isAdmin() override { return admin; }
    bool isSponsor() override { return sponsor; }

    std::map<std::string, std::shared_ptr<MyHV_User_Private_Conversation>> memberships;
    std::vector<std::string> calls;
    bool admin = false;
    bool sponsor = false;
};

// A 3 x 2 GIF header: enough for the picture size reader.
inline std::vector<std::uint8_t> gifBytes(int width = 3, int height = 2) {
    std::vector<std::uint8_t> b{'G', 'I', 'F', '8', '9', 'a'};
    b.push_back(static_cast<std::uint8_t>(width & 0xff));
    b.push_back(static_cast<std::uint8_t>(width >> 8));
    b.push_back(static_cast<std::uint8_t>(height & 0xff));
    b.push_back(static_cast<std::uint8_t>(height >> 8));
    b.resize(32, 0);
    return b;
}

// Records the notifications of one name while it lives.
class EventRecorder {
public:
    explicit EventRecorder(const std::string& name);
    ~EventRecorder();
    std::vector<pf::Json> userInfos;

private:
    std::uint64_t token_;
};

// The JSON-pointer paths of every server-timestamp placeholder in a dictionary.
inline void collectPlaceholders(const pf::Json& value, const std::string& path, std::set<std::string>& out) {
    if (MyHV_ServerValue::isTimestamp(value)) {
        out.insert(path);
        return;
    }
    if (!value.is_object()) return;
    for (const auto& [key, child] : value.items()) collectPlaceholders(child, path + "/" + key, out);
}

inline std::set<std::string> placeholderPaths(const pf::Json& dictionary) {
    std::set<std::string> out;
    collectPlaceholders(dictionary, "", out);
    return out;
}

inline const std::vector<MyHV_Mode>& allModes() {
    static const std::vector<MyHV_Mode> modes{
        MyHV_Mode::Database,           MyHV_Mode::ServerCreation, MyHV_Mode::ServerUpdate, MyHV_Mode::InvitationCreated,
        MyHV_Mode::InvitationAccepted, MyHV_Mode::UserWriting,    MyHV_Mode::Other};
    return modes;
}

}  // namespace model_test
