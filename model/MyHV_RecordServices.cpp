/*
 * Fills a session's bundle of services and answers records from it. Each reader separates a
 * service that was never wired, which ends in notWired and throws, from one whose owner has gone,
 * which gives an empty answer or drops the post.
 */
#include "model/MyHV_RecordServices.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/string_table.h"

MyHV_RecordServices& MyHV_RecordServices::wireStrings(std::shared_ptr<const pf::StringTable> strings) {
    strings_ = std::move(strings);
    return *this;
}

MyHV_RecordServices& MyHV_RecordServices::wireNotifications(const std::shared_ptr<pf::NotificationCenter>& center) {
    notifications_ = center;
    // An expired weak pointer looks just like one never set, so this flag keeps the difference;
    // wiring null clears it.
    notificationsWired_ = center != nullptr;
    return *this;
}

std::optional<std::string> MyHV_RecordServices::userLoggedId() const {
    auto data = get<MyHV_RecordInterfaces::DataManager>();
    return data ? data->getUserLoggedId() : std::nullopt;
}

std::string MyHV_RecordServices::localizedString(const std::string& key) const {
    if (!strings_) notWired("the string table");
    return strings_->localized(key);
}

void MyHV_RecordServices::post(const std::string& name, pf::Json userInfo) const {
    if (!notificationsWired_) notWired("the notification centre");
    if (auto center = notifications_.lock()) center->post(name, nullptr, std::move(userInfo));
}

void MyHV_RecordServices::notWired(const std::string& name) {
    int status = 0;
    // Interface names arrive mangled from typeid, while a phrase such as "the string table" fails
    // to demangle and is shown unchanged.
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string shown = status == 0 && readable ? readable : name;
    std::free(readable);
    throw std::logic_error("MyHV_RecordServices: " + shown + " is not wired");
}
