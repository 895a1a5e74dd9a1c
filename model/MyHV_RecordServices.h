#pragma once
// One session's instances of the interfaces the records call (model/MyHV_RecordInterfaces.h), its localised
// texts and its notification centre. The table managers and node clients of a session hand it to every
// record they make; a composite or collection record hands it on to its parts and children.
//
// The managers are held weakly: the session owns them and their caches hold records. Once the session has
// released them, a question is answered as "nothing found" (a late record does nothing). Asking for an
// interface that was never wired, or asking a record that nothing wired, throws std::logic_error naming it.
//
// Wire everything before the bundle is handed out; afterwards it is read-only and may be read on any thread.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>

#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/json.h"

namespace pf {
class NotificationCenter;
class StringTable;
}  // namespace pf

class MyHV_RecordServices {
public:
    template <class I>
    MyHV_RecordServices& wire(const std::shared_ptr<I>& instance) {
        auto& slot = std::get<Slot<I>>(slots_);
        slot.instance = instance;
        slot.wired = instance != nullptr;
        return *this;
    }
    MyHV_RecordServices& wireStrings(std::shared_ptr<const pf::StringTable> strings);
    MyHV_RecordServices& wireNotifications(const std::shared_ptr<pf::NotificationCenter>& center);

    // The instance while its owner lives, nothing afterwards; throws when I was never wired.
    template <class I>
    std::shared_ptr<I> get() const {
        const auto& slot = std::get<Slot<I>>(slots_);
        if (!slot.wired) notWired(typeid(I).name());
        return slot.instance.lock();
    }

    // The session's signed-in member, nothing when nobody is (or the session has gone).
    std::optional<std::string> userLoggedId() const;
    // The text of key in the session's string table, the key itself when the table has none.
    std::string localizedString(const std::string& key) const;
    // Posts on the session's notification centre (nothing once it has gone).
    void post(const std::string& name, pf::Json userInfo) const;

    // Throws std::logic_error "<what> is not wired".
    [[noreturn]] static void notWired(const std::string& mangledOrPlainName);

private:
    template <class I>
    struct Slot {
        std::weak_ptr<I> instance;
        bool wired = false;
    };
    std::tuple<Slot<MyHV_RecordInterfaces::DataManager>, Slot<MyHV_RecordInterfaces::MediaManager>, Slot<MyHV_RecordInterfaces::UserLoggedManager>,
               Slot<MyHV_RecordInterfaces::UsersPublicManager>, Slot<MyHV_RecordInterfaces::ConversationsManager>,
               Slot<MyHV_RecordInterfaces::PostsManager>, Slot<MyHV_RecordInterfaces::SpecializationManager>,
               Slot<MyHV_RecordInterfaces::UnreadMessagesCounter>, Slot<MyHV_RecordInterfaces::MessagesStore>>
        slots_;
    std::shared_ptr<const pf::StringTable> strings_;
    std::weak_ptr<pf::NotificationCenter> notifications_;
    bool notificationsWired_ = false;
};

using MyHV_RecordServicesPtr = std::shared_ptr<const MyHV_RecordServices>;
