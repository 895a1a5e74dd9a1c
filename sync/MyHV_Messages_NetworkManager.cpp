#include "sync/MyHV_Messages_NetworkManager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/database_query.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/tree/node.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using MyHV_NodeClientInterfaces::ConversationsStore;
using MyHV_NodeClientInterfaces::MessagesManager;
using MyHV_NodeClientInterfaces::MessagesStore;

const std::string kMessagesClass = "MyHV_Messages_NetworkManager:";
// The observer of a conversation's window (its value), beside those of its new and changed messages.
constexpr char kWindowHandler[] = "MyHV_HANDLER_TYPE_WINDOW";
// Gap pages: the first, the most messages of one, and about how many bytes one should carry.
constexpr std::size_t kFirstGapPage = 16;
constexpr std::size_t kGapPageMost = 1024;
constexpr std::size_t kGapPageBytes = 4 * 1024 * 1024;
// About the most bytes a conversation's window, and one page of its receipts, holds in the database client.
constexpr std::size_t kWindowBytes = 4 * 1024 * 1024;
constexpr std::size_t kReceiptsPageBytes = 4 * 1024 * 1024;

using MyHV_NetworkHelpers::genericError;

void postMessageEvent(const MyHV_NodeClientServices& services, const char* name, const std::string& messageId,
                      const std::string& conversationId) {
    services.notificationCenter().post(name, nullptr,
                                       pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, messageId},
                                                {MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}});
}

// One event for messages stored together; with more than one it names them all. `history`: a page of a gap
// (a screen places it among the rows it shows, not as new messages).
void postMessagesAdded(const MyHV_NodeClientServices& services, const std::vector<std::string>& ids,
                       const std::string& conversationId, bool history = false) {
    if (ids.empty()) return;
    pf::Json info{{MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, ids.back()},
                  {MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}};
    if (ids.size() > 1) info[MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_IDS] = ids;
    if (history) info[MyHV_Events::MyHV_EVENT_USERINFO_HISTORY] = true;
    services.notificationCenter().post(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr, std::move(info));
}

std::shared_ptr<MyHV_Message> parseMessage(const MyHV_NodeClientServices& services, const pf::Json& value) {
    auto message = services.makeRecord<MyHV_Message>();
    message->setFromDictionary(value);
    return message;
}

struct Ids {
    std::string messageId, conversationId;
};

Ids idsOf(const std::shared_ptr<MyHV_Message>& message) {
    if (!message || !message->details()) return {};
    return {MyHV_Json::text(message->details()->messageId()), MyHV_Json::text(message->details()->conversationId())};
}

// Runs its work once on the main queue: when told, or else when dropped untold (work queued on a client
// that has stopped), so that a caller is always answered.
class ToldOnce {
public:
    explicit ToldOnce(std::function<void()> work) : work_(std::move(work)) {}
    ~ToldOnce() { tell(); }
    ToldOnce(const ToldOnce&) = delete;
    ToldOnce& operator=(const ToldOnce&) = delete;
    void tell() {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            work = std::move(work_);
            work_ = nullptr;
        }
        if (work) pf::mainQueue().async(std::move(work));
    }

private:
    std::mutex mutex_;
    std::function<void()> work_;
};

}  // namespace

MyHV_Messages_NetworkManager::MyHV_Messages_NetworkManager(MyHV_NetworkManager& network,
                                                           std::shared_ptr<const MyHV_NodeClientServices> services)
    : MyHV_OwnedNodeClient(network, "MyHV_Messages_NetworkManager", std::move(services),
                           RequiredInterfaces<MyHV_NodeClientInterfaces::MessagesStore, MyHV_NodeClientInterfaces::ConversationsStore,
                                              MyHV_NodeClientInterfaces::MessagesManager, MyHV_RecordInterfaces::UserLoggedManager>{}),
      statusesWorker_(pf::makeSerialQueue("MyHV_Messages_NetworkManager statuses")) {}

// MARK: - Paths

cloud::DatabaseReference MyHV_Messages_NetworkManager::getMessagesPath(const std::string& conversationId) const {
    return root().child("conversations").child(conversationId).child("messages");
}
cloud::DatabaseReference MyHV_Messages_NetworkManager::getMessagePath(const std::string& messageId,
                                                                      const std::string& conversationId) const {
    return getMessagesPath(conversationId).child(messageId);
}
cloud::DatabaseReference MyHV_Messages_NetworkManager::getMessageDetailsPath(const std::string& messageId,
                                                                             const std::string& conversationId) const {
    return getMessagePath(messageId, conversationId).child("details");
}
cloud::DatabaseReference MyHV_Messages_NetworkManager::getMessageMediaPath(const std::string& messageId,
                                                                           const std::string& conversationId) const {
    return getMessagePath(messageId, conversationId).child("media");
}
cloud::DatabaseReference MyHV_Messages_NetworkManager::getMessageRecipientsPath(
    const std::string& messageId, const std::string& conversationId) const {
    return getMessagePath(messageId, conversationId).child("recipients");
}
cloud::DatabaseReference MyHV_Messages_NetworkManager::getMessageRecipientPath(const std::string& messageId,
                                                                               const std::string& conversationId,
                                                                               const std::string& userId) const {
    return getMessageRecipientsPath(messageId, conversationId).child(userId);
}

// MARK: - Registry

std::shared_ptr<MyHV_NetworkData_Handler> MyHV_Messages_NetworkManager::getHandlerForPath(const std::string& path,
                                                                                          const std::string& type,
                                                                                          bool onMessages) {
    std::lock_guard lock(synchObject);
    return MyHV_NetworkManager::getHandlerFromList(list(onMessages), path, type);
}

std::shared_ptr<MyHV_NetworkData_Handler> MyHV_Messages_NetworkManager::addHandler(std::uint64_t handle,
                                                                                   const cloud::DatabaseReference& ref,
                                                                                   const std::string& type,
                                                                                   bool onMessages) {
    std::lock_guard lock(synchObject);
    return MyHV_NetworkManager::addHandlerToList(list(onMessages), handle, ref, type);
}

void MyHV_Messages_NetworkManager::removeHandlerForPath(const std::string& path, bool onMessages) {
    std::lock_guard lock(synchObject);
    MyHV_NetworkManager::removeHandlerFromList(list(onMessages), path);
}

void MyHV_Messages_NetworkManager::removeHandlerForPath(const std::string& path, const std::string& type,
                                                        bool onMessages) {
    std::lock_guard lock(synchObject);
    MyHV_NetworkManager::removeHandlerFromList(list(onMessages), path, type);
}

std::size_t MyHV_Messages_NetworkManager::handlerCount(bool onMessages) {
    std::lock_guard lock(synchObject);
    return list(onMessages).size();
}

MyHV_Messages_NetworkManager::~MyHV_Messages_NetworkManager() {
    removeAllHandlersOnMessages(true);
}

void MyHV_Messages_NetworkManager::removeAllHandlersOnMessages(bool onMessages) {
    std::lock_guard lock(synchObject);
    MyHV_NetworkManager::removeAllHandlers(list(onMessages));
    if (onMessages) receipts_.clear();
    if (!onMessages) windows_.clear();
}

void MyHV_Messages_NetworkManager::removeAllHandlers() {
    removeAllHandlersOnMessages(true);
    removeAllHandlersOnMessages(false);
    {
        // The member's fills end with her session (their reads are cancelled); her gaps stay in the store.
        std::lock_guard lock(synchObject);
        while (!filling_.empty()) endFilling(filling_.begin(), genericError());
    }
    closeOwnerGate();
}

void MyHV_Messages_NetworkManager::observeOnMessages(const cloud::DatabaseReference& ref,
                                                     const cloud::DatabaseQuery& query, cloud::DataEventType event,
                                                     const std::string& handlerType, const std::string& label,
                                                     SnapshotWork work) {
    observeOnceIn(handlers_messages, ref, query, event, handlerType, label, std::move(work));
}

// MARK: - Send

std::string MyHV_Messages_NetworkManager::createMessageIdForConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "createMessageIdForConversation");
    if (!isValidPathId(conversationId)) return {};
    return getMessagesPath(conversationId).childByAutoId().key();
}

void MyHV_Messages_NetworkManager::sendMessage(const std::shared_ptr<MyHV_Message>& message,
                                               MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "sendMessage");
    auto [messageId, conversationId] = idsOf(message);
    if (!isValidPathId(conversationId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    if (MyHV_Utils::isStringEmptyOrNull(message->details()->messageId())) {
        messageId = createMessageIdForConversation(conversationId);
        message->details()->setMessageId(messageId);
    }
    if (!isValidPathId(messageId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    Owner owner = currentOwner();
    message->setStatus(MyHV_Message::kStatusSending);
    {
        // Before the write: its local events come as soon as it is made.
        std::lock_guard lock(sendingMutex_);
        sending_.insert(messageId);
    }
    if (auto store = hook<MessagesStore>())
        store->insertUpdateMessage(messageId, message->getDictionary(MyHV_Mode::Database));

    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    updateChildValuesOnRef(
        getMessagePath(messageId, conversationId), message->getDictionary(MyHV_Mode::ServerCreation),
        [this, weak, owner, message, messageId, conversationId, completion](pf::OptError error,
                                                                            cloud::DatabaseReference) {
            MyHV_Utils::logCurrentMethod(kMessagesClass + "sendMessage:response");
            if (auto self = weak.lock(); self && error) {
                std::lock_guard lock(sendingMutex_);
                sending_.erase(messageId);
                echoed_.erase(messageId);
            }
            if (error) {
                // Never sent: the row must not stay "SENDING" for ever.
                message->setStatus(MyHV_Message::kStatusFailed);
                if (auto self = weak.lock()) {
                    auto markFailed = [this, owner, messageId] {
                        OwnerScope scope(*this, owner, "sendMessage");
                        auto store = scope ? hook<MessagesStore>() : nullptr;
                        if (store) store->insertUpdateMessageStatus(messageId, MyHV_Message::kStatusFailed);
                        return store != nullptr;
                    };
                    markFailed();
                    // The observer's echo of the refused write may still be queued and would store the row as
                    // sent: marked again behind it, then told, so the screens show the failure by themselves.
                    deliver([this, markFailed, messageId, conversationId] {
                        if (markFailed())
                            postMessageEvent(services(), MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, messageId,
                                             conversationId);
                    });
                }
                if (completion) completion(nullptr, std::move(error));
                return;
            }
            // The back end's time of the message came with the answer, as a change queued before it: the
            // caller hears of the message once that time is stored, on the main queue as before. Until then
            // the write counts as unanswered, so the change stores the time and leaves the rest to the caller.
            auto told = std::make_shared<ToldOnce>([this, weak, messageId, completion, message] {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(sendingMutex_);
                    sending_.erase(messageId);
                }
                if (completion) completion(message, std::nullopt);
            });
            if (auto self = weak.lock()) {
                deliver([told] { told->tell(); });
            } else {
                told->tell();
            }
        });
}

bool MyHV_Messages_NetworkManager::deferEchoWhileSending(const std::string& messageId) {
    std::lock_guard lock(sendingMutex_);
    if (!sending_.count(messageId)) return false;
    echoed_.insert(messageId);
    return true;
}

bool MyHV_Messages_NetworkManager::takeEchoWhileSending(const std::string& messageId) {
    std::lock_guard lock(sendingMutex_);
    return echoed_.erase(messageId) > 0;
}

// MARK: - Receive

void MyHV_Messages_NetworkManager::synchConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "synchConversation");
    if (!isValidPathId(conversationId)) return;
    auto ref = getMessagesPath(conversationId);

    // The store is read before this manager's lock is taken: a batch being stored holds the store's lock
    // while it may start a conversation's listen (through a moved read pointer's event), which takes this
    // lock; the other order would deadlock with it.
    // Only rows that came back from the server count: an own row still "SENDING" or "FAILED" carries this
    // device's estimate of the server's clock, which would skip messages if it ran ahead.
    auto store = hook<MessagesStore>();
    const auto newest = store ? store->getMessageNewestConfirmed(conversationId) : MessagesStore::Position{};
    auto query = ref.queryOrderedByChild("details/timestamp_creation");
    Window window;
    if (newest.timestamp > 8) {
        // After the newest stored message, also a later key of the same millisecond.
        query = query.queryStartingAfterValue(newest.timestamp, newest.messageId);
        window.start = newest;
    } else {
        std::int64_t start = newest.timestamp + 1;
        auto conversations = hook<ConversationsStore>();
        auto conversation = conversations ? conversations->getConversationById(conversationId) : nullptr;
        auto own = hook<MyHV_RecordInterfaces::UserLoggedManager>();
        auto membership = own ? own->getUserLoggedPrivateConversation(conversationId) : nullptr;
        std::int64_t joined = membership ? MyHV_Json::int64(membership->timestamp_joined()) : 0;
        std::int64_t lastRead = membership ? MyHV_Json::int64(membership->last_message_read_timestamp()) : 0;
        const pf::Json type =
            conversation && conversation->details() ? conversation->details()->conversation_type() : pf::Json();
        if (MyHV_Json::isText(type, "PUBLIC_GROUP") || MyHV_Json::isText(type, "PRIVATE_GROUP")) {
            start = std::max(joined, lastRead);
        } else if (MyHV_Json::isText(type, "1_V_1")) {
            start = lastRead;
        }
        query = query.queryStartingAtValue(start);
        window.start = {start, {}};
    }

    std::lock_guard lock(synchObject);
    if (MyHV_NetworkManager::getHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_ADDED)) return;
    window.query = query;
    windows_[conversationId] = std::move(window);
    listenToWindow(conversationId);
    // Gaps left by an earlier session are read on.
    if (store && !store->getMessageGaps(conversationId).empty()) fillGaps(conversationId);
}

void MyHV_Messages_NetworkManager::listenToWindow(const std::string& conversationId) {
    const auto& window = windows_.at(conversationId);
    const auto ref = getMessagesPath(conversationId);
    // The newest messages only: everything since the last read is not one listen's data (a group's backlog
    // may pass what a listen carries); what the window passes over is read in pages.
    const auto query = window.query.queryLimitedToLast(window.limit);
    Owner owner = currentOwner();
    // Arrivals are gathered and stored together (runGathered): what one change of the server brings (a burst
    // of thousands) costs a commit and an event per batch, not per message.
    observeOnceIn(handlers, ref, query, cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED,
                  kMessagesClass + "synchConversation ConversationId " + conversationId,
                  [this, owner, conversationId](const cloud::DataSnapshot& snapshot) {
                      gather({owner, conversationId, snapshot});
                  },
                  true);
    // An own write's local copy carries this device's estimate of the server's time; the back end's own
    // time replaces it when the write is answered, as a change of the message. Other changes (recipients)
    // have observers of their own and are left to them.
    observeOnce(ref, query, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE,
                kMessagesClass + "synchConversation times ConversationId " + conversationId,
                [this, owner, conversationId](const cloud::DataSnapshot& snapshot) {
                    OwnerScope scope(*this, owner, "synchConversation");
                    pf::Json value = snapshot.value();
                    if (!scope || !value.is_object() || !value.contains("details")) return;
                    const std::string messageId = snapshot.key();
                    const std::int64_t server =
                        MyHV_Json::int64(value["details"].value("timestamp_creation", pf::Json()));
                    auto store = hook<MessagesStore>();
                    if (!store || server <= 0) return;
                    const std::int64_t stored = store->getMessageTimestamp(messageId);
                    if (stored == 0 || stored == server) return;
                    MyHV_Utils::logCurrentMethod(kMessagesClass + "synchConversation:serverTime");
                    bool answerPending;
                    {
                        std::lock_guard lock(sendingMutex_);
                        answerPending = sending_.count(messageId) || echoed_.count(messageId);
                    }
                    if (answerPending) {
                        // The send's answer runs the receive step next, with this time stored.
                        store->insertUpdateMessage(messageId, {{"details", value["details"]}});
                        return;
                    }
                    if (auto manager = hook<MessagesManager>()) manager->saveMessage(parseMessage(services(), value));
                    postMessageEvent(services(), MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, messageId, conversationId);
                });
    // Gathered with the messages: what the window passed over is kept as a gap before they are stored.
    observeOnceIn(handlers, ref, query, cloud::DataEventType::Value, kWindowHandler,
                  kMessagesClass + "synchConversation window ConversationId " + conversationId,
                  [this, owner, conversationId](const cloud::DataSnapshot& snapshot) {
                      gather({owner, conversationId, snapshot, true});
                  },
                  true);
}

namespace {

using Position = MessagesStore::Position;

bool isBefore(const Position& a, const Position& b) {
    return std::tie(a.timestamp, a.messageId) < std::tie(b.timestamp, b.messageId);
}

Position positionOf(const cloud::DataSnapshot& message) {
    return {MyHV_Json::int64(message.childSnapshotForPath("details/timestamp_creation").value()), message.key()};
}

// About what the message takes in the database client: its text (up to megabytes), read in place, and the
// rest of a message's fields.
std::size_t messageBytes(const cloud::DataSnapshot& message) {
    const auto text = message.childSnapshotForPath("details/text");
    const auto& node = text.node();
    const pf::Json* value = node && node->isLeaf() ? &node->leafValue() : nullptr;
    return (value && value->is_string() ? value->get_ref<const std::string&>().size() : 0) + 1024;
}

}  // namespace

void MyHV_Messages_NetworkManager::windowSeen(const std::string& conversationId, const cloud::DataSnapshot& window) {
    std::vector<std::pair<Position, std::size_t>> sized;  // with their bytes
    for (const auto& child : window.children()) sized.emplace_back(positionOf(child), messageBytes(child));
    std::sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return isBefore(a.first, b.first); });
    std::vector<Position> held;
    std::size_t largest = 0, fits = 0, bytes = 0;
    for (auto it = sized.rbegin(); it != sized.rend(); ++it) {
        largest = std::max(largest, it->second);
        if ((bytes += it->second) <= kWindowBytes || fits == 0) ++fits;
    }
    for (auto& [position, size] : sized) held.push_back(std::move(position));
    std::optional<std::pair<Position, Position>> passed;  // upper, lower
    {
        std::lock_guard lock(synchObject);
        auto it = windows_.find(conversationId);
        if (it == windows_.end()) return;  // no longer observed
        if (!held.empty()) {
            largestMessage_[conversationId] = largest;
            boundReceiptsPages(conversationId);
        }
        if (fits < it->second.limit && fits < held.size()) {
            // Long texts: the window keeps the newest it holds within kWindowBytes (the database client keeps
            // what a listen holds), listened to anew; what it leaves out is stored already.
            it->second.limit = fits;
            stopWindow(conversationId);
            listenToWindow(conversationId);
            held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(fits));
        }
        auto& before = it->second.held;
        const bool shared = std::any_of(before.begin(), before.end(), [&](const Position& p) {
            return std::binary_search(held.begin(), held.end(), p, isBefore);
        });
        // The messages between the newest held before (or the window's start) and the oldest held now may
        // never have been in the window.
        if (held.size() >= it->second.limit && !shared)
            passed.emplace(held.front(), before.empty() ? it->second.start : before.back());
        before = std::move(held);
    }
    if (!passed) return;
    if (auto store = hook<MessagesStore>()) store->insertMessageGap(conversationId, passed->first, passed->second);
    fillGaps(conversationId);
}

void MyHV_Messages_NetworkManager::fillGaps(const std::string& conversationId, PageDone afterPage,
                                            std::optional<std::int64_t> fromBelow) {
    if (!isValidPathId(conversationId)) {
        if (afterPage) afterPage(genericError());
        return;
    }
    std::lock_guard lock(synchObject);
    const Owner owner = currentOwner();
    auto filling = filling_.find(conversationId);
    // A fill of the member signed in before is not this one's: it ends, and this member's starts.
    if (filling != filling_.end() && filling->second.owner != owner) {
        endFilling(filling, genericError());
        filling = filling_.end();
    }
    if (filling == filling_.end())
        filling = filling_.emplace(conversationId, Filling{owner, ++fillingSerial_, kFirstGapPage, kGapPageMost, {}}).first;
    if (afterPage) filling->second.waiting.push_back(std::move(afterPage));
    if (fromBelow) filling->second.fromBelow = fromBelow;
    // A reader waits below while the fill reads the top: its page goes at once, beside that one.
    if (fromBelow && filling->second.reading && !filling->second.readingBelow) readGapPage(owner, conversationId);
    startFills();
}

void MyHV_Messages_NetworkManager::startFills() {
    // A fill whose pager waits goes first, then the oldest.
    const auto before = [](const Filling& a, const Filling& b) {
        return std::make_pair(a.waiting.empty(), a.serial) < std::make_pair(b.waiting.empty(), b.serial);
    };
    for (;;) {
        std::size_t reading = 0;
        auto next = filling_.end();
        for (auto it = filling_.begin(); it != filling_.end(); ++it) {
            if (it->second.reading) ++reading;
            else if (next == filling_.end() || before(it->second, next->second)) next = it;
        }
        if (reading >= kFillsAtOnce || next == filling_.end()) return;
        next->second.reading = true;
        readGapPage(next->second.owner, next->first);
    }
}

void MyHV_Messages_NetworkManager::endFilling(std::map<std::string, Filling>::iterator filling, pf::OptError error) {
    auto waiting = std::move(filling->second.waiting);
    filling_.erase(filling);
    for (auto& done : waiting) deliver([done = std::move(done), error] { done(error); });
}

void MyHV_Messages_NetworkManager::readGapPage(const Owner& owner, const std::string& conversationId) {
    auto filling = filling_.find(conversationId);
    if (filling == filling_.end()) return;
    // Signed out since: the store's gaps are no longer this fill's member's.
    if (owner != currentOwner() || !startsWork()) return endFilling(filling, genericError());
    auto store = hook<MessagesStore>();
    const auto gaps = store ? store->getMessageGaps(conversationId) : std::vector<MessagesStore::Gap>{};
    if (gaps.empty()) {
        // The other end's page, still on its way, ends the fill.
        if (filling->second.readingTop || filling->second.readingBelow) return;
        return endFilling(filling, std::nullopt);
    }
    // The newest gap first, its newest messages first: what the member sees first is read first. A reader
    // going forward from below a gap waits for its oldest ones: that page is read beside the top one, so a
    // gap of many pages is read two pages at a time while someone waits.
    auto below = std::find_if(gaps.begin(), gaps.end(), [&](const MessagesStore::Gap& g) {
        return filling->second.fromBelow == g.id;
    });
    if (below == gaps.end()) filling->second.fromBelow.reset();
    const auto read = [&](const MessagesStore::Gap& gap, bool fromBelow) {
        (fromBelow ? filling->second.readingBelow : filling->second.readingTop) = true;
        auto query = getMessagesPath(conversationId)
                         .queryOrderedByChild("details/timestamp_creation")
                         .queryEndingBeforeValue(gap.upper.timestamp, gap.upper.messageId);
        query = gap.lower.messageId.empty() ? query.queryStartingAtValue(gap.lower.timestamp)
                                            : query.queryStartingAfterValue(gap.lower.timestamp, gap.lower.messageId);
        const std::size_t limit = filling->second.limit;
        if (onGapRead) onGapRead(conversationId, true);
        readOnce(fromBelow ? query.queryLimitedToFirst(limit) : query.queryLimitedToLast(limit),
                 kMessagesClass + "fillGaps", conversationId,
                 [this, owner, conversationId, serial = filling->second.serial, gap, limit, fromBelow](
                     std::optional<cloud::DataSnapshot> snapshot, pf::OptError error) {
                     gapPageRead(owner, conversationId, serial, gap, limit, fromBelow, std::move(snapshot),
                                 std::move(error));
                 });
    };
    if (below != gaps.end() && !filling->second.readingBelow) read(*below, true);
    if (!filling->second.readingTop) read(gaps.front(), false);
}

void MyHV_Messages_NetworkManager::gapPageRead(const Owner& owner, const std::string& conversationId,
                                               std::uint64_t serial, const MessagesStore::Gap& gap, std::size_t limit,
                                               bool fromBelow,
                                               std::optional<cloud::DataSnapshot> snapshot, pf::OptError error) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "fillGaps:response");
    if (onGapRead) onGapRead(conversationId, false);
    pf::OptError failure;
    std::size_t bytes = 0, count = 0;
    {
        OwnerScope scope(*this, owner, "fillGaps");
        if (!scope) {
            failure = genericError();
        } else if (!snapshot) {
            failure = error ? error : pf::OptError(genericError());
        } else {
            std::vector<std::shared_ptr<MyHV_Message>> batch;
            std::vector<std::string> ids;
            std::optional<Position> oldest, newest;
            // The gap's other end, read at the same time, may have stored part of this page: only what is
            // still inside the gap is stored (none of it once the gap has closed).
            auto store = hook<MessagesStore>();
            std::optional<MessagesStore::Gap> now;
            for (auto& g : store ? store->getMessageGaps(conversationId) : std::vector<MessagesStore::Gap>{})
                if (g.id == gap.id) now = g;
            const auto inside = [&](const Position& at) {
                if (!now || !isBefore(at, now->upper)) return false;
                return now->lower.messageId.empty() ? at.timestamp >= now->lower.timestamp : isBefore(now->lower, at);
            };
            for (const auto& child : snapshot->children()) {
                ++count;
                const Position at = positionOf(child);
                if (!oldest || isBefore(at, *oldest)) oldest = at;
                if (!newest || isBefore(*newest, at)) newest = at;
                bytes += messageBytes(child);
                if (!inside(at)) continue;
                pf::Json value = child.value();
                if (!value.is_object()) {
                    pf::logLine("fillGaps: skipping malformed message " + child.key());
                    continue;
                }
                batch.push_back(parseMessage(services(), value));
                ids.push_back(child.key());
            }
            std::sort(ids.begin(), ids.end());
            if (auto manager = hook<MessagesManager>(); manager && !batch.empty()) manager->saveMessages(std::move(batch));
            // A page short of its limit reached the gap's far edge: nothing is left between.
            if (store && now)
                store->narrowMessageGap(gap.id, count < limit ? std::nullopt : fromBelow ? newest : oldest, fromBelow);
            postMessagesAdded(services(), ids, conversationId, true);
        }
    }
    std::vector<PageDone> waiting;
    {
        std::lock_guard lock(synchObject);
        auto filling = filling_.find(conversationId);
        // The fill ended meanwhile (a sign-out), or another has started since: not this read's.
        if (filling == filling_.end() || filling->second.serial != serial) return;
        auto& fill = filling->second;
        (fromBelow ? fill.readingBelow : fill.readingTop) = false;
        bool goOn = true;
        if (failure && limit > 1 && owner == currentOwner()) {
            // A page may be too large for one read (long texts): a smaller one.
            fill.limit = fill.most = std::min(fill.most, limit / 2);
        } else if (failure) {
            waiting = std::move(fill.waiting);
            filling_.erase(filling);
            goOn = false;
        } else {
            waiting = std::move(fill.waiting);
            if (fromBelow) fill.fromBelow.reset();
            // Pages of about kGapPageBytes, whatever the texts' length.
            const std::size_t each = std::max<std::size_t>(1, bytes / std::max<std::size_t>(1, count));
            fill.limit = std::clamp<std::size_t>(kGapPageBytes / each, 1, fill.most);
            // Between pages, a fill makes way for one whose pager waits (once its other page is in).
            goOn = !std::any_of(filling_.begin(), filling_.end(), [](const auto& other) {
                return !other.second.reading && !other.second.waiting.empty();
            });
            fill.reading = goOn || fill.readingTop || fill.readingBelow;
        }
        if (goOn) readGapPage(owner, conversationId);
        startFills();
    }
    for (auto& done : waiting) done(failure);
}

void MyHV_Messages_NetworkManager::gather(Arrival arrival) {
    std::lock_guard lock(arrivalsMutex_);
    arrivals_.push_back(std::move(arrival));
    if (std::exchange(arrivalsDue_, true)) return;
    // After the callbacks of the same change (one turn of the main queue), an empty work has them handled,
    // unless other work comes first.
    pf::mainQueue().async([weak = weak_from_this()] {
        if (auto self = std::static_pointer_cast<MyHV_Messages_NetworkManager>(weak.lock())) self->deliver([] {});
    });
}

void MyHV_Messages_NetworkManager::runGathered() {
    std::vector<Arrival> arrivals;
    {
        std::lock_guard lock(arrivalsMutex_);
        arrivals.swap(arrivals_);
        arrivalsDue_ = false;
    }
    // The windows' gaps first: with a window's messages stored and not the gap it passed over (a sign-out or
    // the process's end between the two), the listen would start after them next time, and what lay below
    // them would never be read. A gap kept before its messages is at worst read again.
    for (const auto& arrival : arrivals) {
        if (!arrival.window) continue;
        OwnerScope scope(*this, arrival.owner, "synchConversation");
        if (scope) windowSeen(arrival.conversationId, arrival.snapshot);
    }
    std::erase_if(arrivals, [](const Arrival& arrival) { return arrival.window; });
    for (std::size_t from = 0; from < arrivals.size();) {
        // One owner's run of at most kArrivalsAtOnce: one store transaction, then one event per conversation.
        std::size_t to = from + 1;
        while (to < arrivals.size() && to - from < kArrivalsAtOnce && arrivals[to].owner == arrivals[from].owner) ++to;
        MyHV_Utils::logCurrentMethod(kMessagesClass + "synchConversation:response");
        OwnerScope scope(*this, arrivals[from].owner, "synchConversation");
        std::vector<std::shared_ptr<MyHV_Message>> batch;
        std::map<std::string, std::vector<std::string>> told;  // by conversation, in order of arrival
        for (std::size_t i = from; scope && i < to; ++i) {
            pf::Json value = arrivals[i].snapshot.value();
            if (value.is_null()) continue;
            if (!value.is_object()) {
                pf::logLine("synchConversation: skipping malformed message " + arrivals[i].snapshot.key());
                continue;
            }
            batch.push_back(parseMessage(services(), value));
            told[arrivals[i].conversationId].push_back(arrivals[i].snapshot.key());
        }
        if (auto manager = hook<MessagesManager>(); manager && !batch.empty()) manager->saveMessages(std::move(batch));
        for (const auto& [conversationId, ids] : told) postMessagesAdded(services(), ids, conversationId);
        from = to;
    }
}

void MyHV_Messages_NetworkManager::removeSynchConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "removeSynchConversation");
    if (!isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    stopWindow(conversationId);
    windows_.erase(conversationId);
}

void MyHV_Messages_NetworkManager::stopWindow(const std::string& conversationId) {
    const std::string path = getMessagesPath(conversationId).description();
    MyHV_NetworkManager::removeHandlerFromList(handlers, path);
    MyHV_NetworkManager::removeHandlerFromList(handlers, path, kWindowHandler);
}

void MyHV_Messages_NetworkManager::checkPreviousMessages(const std::string& conversationId, std::int64_t limit,
                                                         ListCompletion completion) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "checkPreviousMessages");
    if (!isValidPathId(conversationId) || limit < 1) {
        if (completion) completion(std::nullopt, genericError());
        return;
    }
    cloud::DatabaseQuery query;
    Owner owner = currentOwner();
    {
        std::lock_guard lock(synchObject);
        auto store = hook<MessagesStore>();
        const auto oldest = store ? store->getMessageOldestConfirmed(conversationId) : MessagesStore::Position{};
        std::int64_t start = 0;
        auto conversations = hook<ConversationsStore>();
        auto conversation = conversations ? conversations->getConversationById(conversationId) : nullptr;
        if (conversation && conversation->details() &&
            MyHV_Json::isText(conversation->details()->conversation_type(), "PRIVATE_GROUP")) {
            auto own = hook<MyHV_RecordInterfaces::UserLoggedManager>();
            auto membership = own ? own->getUserLoggedPrivateConversation(conversationId) : nullptr;
            start = membership ? MyHV_Json::int64(membership->timestamp_joined()) : 0;
        }
        query = getMessagesPath(conversationId).queryOrderedByChild("details/timestamp_creation");
        if (oldest.timestamp > 1) {
            // Before the oldest stored message in the database's order: an earlier key of its millisecond too.
            query = query.queryEndingBeforeValue(oldest.timestamp, oldest.messageId);
        } else {
            query = query.queryEndingAtValue(serverTimeMillis());
        }
        query = query.queryStartingAtValue(start).queryLimitedToLast(static_cast<std::size_t>(limit));
    }
    readOnce(query, kMessagesClass + "checkPreviousMessages", conversationId,
             [this, owner, completion](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod(kMessagesClass + "checkPreviousMessages:response");
                 std::optional<std::vector<std::shared_ptr<MyHV_Message>>> page;
                 {
                     OwnerScope scope(*this, owner, "checkPreviousMessages");
                     pf::Json value = snapshot ? snapshot->value() : pf::Json();
                     if (scope && value.is_object()) {
                         page.emplace();
                         auto manager = hook<MessagesManager>();
                         for (const auto& [key, dictionary] : value.items()) {
                             if (!dictionary.is_object()) {
                                 pf::logLine("checkPreviousMessages: skipping malformed message " + key);
                                 continue;
                             }
                             auto message = parseMessage(services(), dictionary);
                             auto stored = manager ? manager->saveMessage(message) : nullptr;
                             page->push_back(stored ? stored : message);
                         }
                     }
                 }
                 if (!completion) return;
                 if (page) {
                     completion(std::move(page), std::nullopt);
                 } else {
                     completion(std::nullopt, genericError());
                 }
             });
}

void MyHV_Messages_NetworkManager::readMessagesOfSender(const std::string& conversationId, const std::string& senderId,
                                                        ListCompletion completion) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "readMessagesOfSender");
    if (!isValidPathId(conversationId) || !isValidPathId(senderId)) {
        if (completion) completion(std::nullopt, genericError());
        return;
    }
    Owner owner = currentOwner();
    auto query = getMessagesPath(conversationId).queryOrderedByChild("details/senderId").queryEqualToValue(senderId);
    readOnce(query, kMessagesClass + "readMessagesOfSender", conversationId,
             [this, owner, completion](std::optional<cloud::DataSnapshot> snapshot, pf::OptError error) {
                 std::optional<std::vector<std::shared_ptr<MyHV_Message>>> found;
                 {
                     OwnerScope scope(*this, owner, "readMessagesOfSender");
                     if (scope && snapshot) {
                         found.emplace();
                         pf::Json value = snapshot->value();
                         if (value.is_object()) {
                             for (const auto& [key, dictionary] : value.items())
                                 if (dictionary.is_object()) found->push_back(parseMessage(services(), dictionary));
                         }
                     }
                 }
                 if (!completion) return;
                 if (found) return completion(std::move(found), std::nullopt);
                 completion(std::nullopt, error ? error : pf::OptError(genericError()));
             });
}

void MyHV_Messages_NetworkManager::checkMessage(const std::shared_ptr<MyHV_Message>& message,
                                                MessageCompletion completion) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "checkMessage");
    auto [messageId, conversationId] = idsOf(message);
    if (!isValidPathId(messageId) || !isValidPathId(conversationId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    Owner owner = currentOwner();
    readOnce(getMessagePath(messageId, conversationId), kMessagesClass + "checkMessage", messageId,
             [this, owner, completion](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod(kMessagesClass + "checkMessage:response");
                 std::shared_ptr<MyHV_Message> stored;
                 {
                     OwnerScope scope(*this, owner, "checkMessage");
                     pf::Json value = snapshot ? snapshot->value() : pf::Json();
                     if (scope && value.is_object()) {
                         auto parsed = parseMessage(services(), value);
                         auto manager = hook<MessagesManager>();
                         stored = manager ? manager->saveMessage(parsed) : nullptr;
                         if (!stored) stored = parsed;
                     }
                 }
                 if (!completion) return;
                 if (stored) {
                     completion(std::move(stored), std::nullopt);
                 } else {
                     completion(nullptr, genericError());
                 }
             });
}

// MARK: - Recipients

void MyHV_Messages_NetworkManager::synchMessageRecipients(const std::shared_ptr<MyHV_Message>& message) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "synchMessageRecipients");
    auto [messageId, conversationId] = idsOf(message);
    if (!isValidPathId(messageId) || !isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    const std::string path = getMessagesPath(conversationId).description();
    if (auto found = receipts_.find(conversationId); found != receipts_.end()) {
        // A page's observer refused (the rules): the watch starts again.
        const auto& pages = found->second.pages;
        if (std::any_of(pages.begin(), pages.end(), [&](const ReceiptsPage& page) {
                return !MyHV_NetworkManager::getHandlerFromList(handlers_messages, path, page.type);
            }))
            removeReceiptsPages(conversationId);
    }
    // An own message still going (or never gone) has only this device's guess of the server's time, and no
    // receipt before the server has it: it is watched once it is stored as sent, with the server's time.
    if (message->isSending() || message->status() == MyHV_Message::kStatusFailed) return;
    Receipts& receipts = receipts_[conversationId];
    const std::int64_t created =
        message->details() ? MyHV_Json::int64(message->details()->timestamp_creation()) : 0;
    if (!receipts.watched.emplace(messageId, created).second) return;
    receipts.waiting.insert(messageId);
    catchUpRecipients(currentOwner(), conversationId);
}

cloud::DatabaseQuery MyHV_Messages_NetworkManager::receiptsPageQuery(const std::string& conversationId,
                                                                     const ReceiptsPage& page) const {
    auto query = getMessagesPath(conversationId).queryOrderedByChild("details/timestamp_creation");
    query = page.after ? query.queryStartingAfterValue(page.from, page.key) : query.queryStartingAtValue(page.from, page.key);
    return query.queryLimitedToFirst(page.limit);
}

void MyHV_Messages_NetworkManager::removeReceiptsPages(const std::string& conversationId) {
    auto found = receipts_.find(conversationId);
    if (found == receipts_.end()) return;
    const std::string path = getMessagesPath(conversationId).description();
    for (const auto& page : found->second.pages)
        MyHV_NetworkManager::removeHandlerFromList(handlers_messages, path, page.type);
    receipts_.erase(found);
}

// A page not full takes every later message as it comes, up to the limit it was opened with when the
// conversation's texts were short: 48 texts of a megabyte held by its listen, and read whole again for the
// next own message. Its messages are watched again from pages opened at the limit their size allows.
void MyHV_Messages_NetworkManager::boundReceiptsPages(const std::string& conversationId) {
    auto found = receipts_.find(conversationId);
    auto largest = largestMessage_.find(conversationId);
    if (found == receipts_.end() || largest == largestMessage_.end()) return;
    const std::size_t limit =
        std::clamp<std::size_t>(kReceiptsPageBytes / std::max<std::size_t>(1, largest->second), 1, kReceiptsPage);
    const auto& pages = found->second.pages;
    if (std::none_of(pages.begin(), pages.end(), [&](const ReceiptsPage& p) { return !p.full && p.limit > limit; }))
        return;
    auto watched = std::move(found->second.watched);
    removeReceiptsPages(conversationId);
    Receipts& receipts = receipts_[conversationId];
    for (const auto& entry : watched) receipts.waiting.insert(entry.first);
    receipts.watched = std::move(watched);
    catchUpRecipients(currentOwner(), conversationId);
}

// One read at a time per conversation, of one page (those watched meanwhile wait for the next one): what
// its messages had before their watch began. Its observer and its reads are of one window, so what the
// read does not bring comes as a change. Under `synchObject`.
void MyHV_Messages_NetworkManager::catchUpRecipients(const Owner& owner, const std::string& conversationId) {
    auto found = receipts_.find(conversationId);
    if (found == receipts_.end() || found->second.waiting.empty()) return;
    Receipts& receipts = found->second;
    auto& pages = receipts.pages;
    if (std::any_of(pages.begin(), pages.end(), [](const ReceiptsPage& page) { return page.reading != 0; })) return;
    auto position = [&](const std::string& id) { return std::make_pair(receipts.watched[id], id); };
    const std::string first = *std::min_element(receipts.waiting.begin(), receipts.waiting.end(),
                                                [&](const auto& a, const auto& b) { return position(a) < position(b); });
    const std::int64_t created = receipts.watched[first];
    auto page = pages.end();
    for (auto it = pages.begin(); it != pages.end(); ++it)
        if (it->from <= created) page = it;
    if (page == pages.end() || (page->full && !page->held.count(first))) {
        // Past every page: a new one from the message, after the full page before it.
        ReceiptsPage fresh;
        // As many as fit kReceiptsPageBytes at the largest message the conversation brought lately.
        if (auto largest = largestMessage_.find(conversationId); largest != largestMessage_.end())
            fresh.limit = std::clamp<std::size_t>(kReceiptsPageBytes / std::max<std::size_t>(1, largest->second), 1,
                                                  kReceiptsPage);
        fresh.from = created;
        fresh.key = first;
        if (page != pages.end() && std::make_pair(page->last.first, page->last.second) >=
                                       std::make_pair(fresh.from, fresh.key.value_or(std::string()))) {
            fresh.from = page->last.first;
            fresh.key = page->last.second;
            fresh.after = true;
        }
        // The conversation's first page is its registry entry of "update" type; the others, one each beside.
        fresh.type = MyHV_HANDLER_TYPE_UPDATE;
        if (std::any_of(pages.begin(), pages.end(), [&](const ReceiptsPage& p) { return p.type == fresh.type; }))
            fresh.type += " " + std::to_string(++receiptsSerial_);
        const auto ref = getMessagesPath(conversationId);
        observeOnMessages(ref, receiptsPageQuery(conversationId, fresh), cloud::DataEventType::ChildChanged, fresh.type,
                          kMessagesClass + "synchMessageRecipients conversationId " + conversationId,
                          [this, owner, conversationId](const cloud::DataSnapshot& snapshot) {
                              MyHV_Utils::logCurrentMethod(kMessagesClass + "synchMessageRecipients:response");
                              {
                                  std::lock_guard lock(synchObject);
                                  auto it = receipts_.find(conversationId);
                                  if (it == receipts_.end() || !it->second.watched.count(snapshot.key())) return;
                              }
                              applyRecipients(owner, conversationId, snapshot.key(), snapshot.value());
                          });
        if (!MyHV_NetworkManager::getHandlerFromList(handlers_messages, ref.description(), fresh.type)) {
            removeReceiptsPages(conversationId);
            return;
        }
        page = pages.insert(page == pages.end() ? pages.begin() : std::next(page), std::move(fresh));
    }
    const std::uint64_t read = page->reading = ++receiptsSerial_;
    readOnce(receiptsPageQuery(conversationId, *page), kMessagesClass + "synchMessageRecipients", conversationId,
             [this, owner, conversationId, read](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 std::vector<std::string> told;
                 {
                     std::lock_guard lock(synchObject);
                     auto found = receipts_.find(conversationId);
                     if (found == receipts_.end()) return;
                     Receipts& receipts = found->second;
                     auto page = std::find_if(receipts.pages.begin(), receipts.pages.end(),
                                              [&](const ReceiptsPage& p) { return p.reading == read; });
                     if (page == receipts.pages.end()) return;  // the watch ended meanwhile
                     page->reading = 0;
                     if (!snapshot) {
                         removeReceiptsPages(conversationId);  // refused: asked again, the watch starts again
                         return;
                     }
                     page->held.clear();
                     std::size_t largest = 0;
                     for (const auto& child : snapshot->children()) {
                         page->held.insert(child.key());
                         largest = std::max(largest, messageBytes(child));
                         const std::int64_t created =
                             MyHV_Json::int64(child.childSnapshotForPath("details/timestamp_creation").value());
                         page->last = std::max(page->last, std::make_pair(created, child.key()));
                     }
                     page->full = page->held.size() >= page->limit;
                     // A page of short messages leaves the size the window found for later pages.
                     if (largest) largestMessage_[conversationId] = std::max(largestMessage_[conversationId], largest);
                     // Those it holds are up to date; a page not full takes every later message as it comes.
                     std::erase_if(receipts.waiting, [&](const std::string& id) {
                         if (page->held.count(id)) told.push_back(id);
                         return page->held.count(id) || (!page->full && receipts.watched[id] >= page->from);
                     });
                     catchUpRecipients(owner, conversationId);
                 }
                 for (const auto& id : told)
                     applyRecipients(owner, conversationId, id, snapshot->childSnapshotForPath(id).value());
             });
}

void MyHV_Messages_NetworkManager::applyRecipients(const Owner& owner, const std::string& conversationId,
                                                   const std::string& messageId, const pf::Json& message) {
    OwnerScope scope(*this, owner, "synchMessageRecipients");
    if (!scope || !message.is_object()) return;
    const auto recipients = message.find("recipients");
    if (recipients == message.end() || !recipients->is_object()) return;
    auto manager = hook<MessagesManager>();
    for (const auto& [userId, value] : recipients->items()) {
        if (!value.is_object()) {
            pf::logLine("synchMessageRecipients: skipping malformed recipient " + userId);
            continue;
        }
        auto recipient = services().makeRecord<MyHV_Message_Recipient>();
        recipient->setFromDictionary(value);
        if (manager) manager->saveMessageRecipient(recipient, messageId);
    }
    postMessageEvent(services(), MyHV_Events::MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS, messageId, conversationId);
}

void MyHV_Messages_NetworkManager::removeSynchForMessageRecipients(const std::shared_ptr<MyHV_Message>& message) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "removeSynchForMessageRecipients");
    auto [messageId, conversationId] = idsOf(message);
    if (!isValidPathId(messageId) || !isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    auto it = receipts_.find(conversationId);
    if (it == receipts_.end()) return;
    Receipts& receipts = it->second;
    receipts.watched.erase(messageId);
    receipts.waiting.erase(messageId);
    // The last watched message gone: the conversation's observers go with it; a full page whose messages
    // are no longer watched, with its own.
    if (receipts.watched.empty()) return removeSynchForConversationRecipients(conversationId);
    const std::string path = getMessagesPath(conversationId).description();
    std::erase_if(receipts.pages, [&](const ReceiptsPage& page) {
        if (!page.full || page.reading ||
            std::any_of(page.held.begin(), page.held.end(), [&](const auto& id) { return receipts.watched.count(id); }))
            return false;
        MyHV_NetworkManager::removeHandlerFromList(handlers_messages, path, page.type);
        return true;
    });
}

void MyHV_Messages_NetworkManager::removeSynchForConversationRecipients(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + "removeSynchForConversationRecipients");
    if (!isValidPathId(conversationId)) return;
    std::lock_guard lock(synchObject);
    removeReceiptsPages(conversationId);
}

// MARK: - Own delivery state

void MyHV_Messages_NetworkManager::uploadStatus(const std::shared_ptr<MyHV_Message>& message, const char* status,
                                                const char* operation, std::string responseLabel,
                                                Completion completion) {
    MyHV_Utils::logCurrentMethod(kMessagesClass + operation);
    auto [messageId, conversationId] = idsOf(message);
    Owner owner = currentOwner();
    if (!owner || !isValidPathId(*owner) || !isValidPathId(messageId) || !isValidPathId(conversationId)) {
        if (completion) completion(genericError());
        return;
    }
    auto done = [responseLabel, completion](pf::OptError error) {
        MyHV_Utils::logCurrentMethod(responseLabel);
        if (completion) completion(std::move(error));
    };
    if (std::string_view(status) != MyHV_Message::kStatusSent)
        return queueOwnStatuses(conversationId, {messageId}, status, std::move(done));
    MyHV_Message_Recipient recipient;
    recipient.setUserId(*owner);
    recipient.setStatus(status);
    updateChildValuesOnRef(getMessageRecipientPath(messageId, conversationId, *owner),
                           recipient.getDictionary(MyHV_Mode::ServerUpdate),
                           [done](pf::OptError error, cloud::DatabaseReference) { done(std::move(error)); });
}

namespace {

int statusRank(std::string_view status) {
    if (status == MyHV_Message::kStatusReceived) return 1;
    if (status == MyHV_Message::kStatusRead) return 2;
    return 0;
}

}  // namespace

void MyHV_Messages_NetworkManager::queueOwnStatuses(const std::string& conversationId,
                                                    std::vector<std::string> messageIds, const char* status,
                                                    Completion done) {
    Owner owner = currentOwner();
    const int rank = statusRank(status);
    std::erase_if(messageIds, [](const std::string& id) { return !isValidPathId(id); });
    if (!owner || !isValidPathId(*owner) || !isValidPathId(conversationId) || !rank || messageIds.empty()) {
        if (done) done(genericError());
        return;
    }
    {
        std::lock_guard lock(statusesMutex_);
        statuses_.push_back({std::move(owner), conversationId, std::move(messageIds), rank, std::move(done)});
        if (std::exchange(statusesDue_, true)) return;
    }
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    statusesWorker_->async([weak] {
        auto self = std::static_pointer_cast<MyHV_Messages_NetworkManager>(weak.lock());
        if (!self) return;
        std::lock_guard sending(self->statusesSending_);
        self->sendQueuedStatuses();
    });
}

std::unique_lock<std::mutex> MyHV_Messages_NetworkManager::sendQueuedStatusesAndHold() {
    std::unique_lock sending(statusesSending_);
    sendQueuedStatuses();
    return sending;
}

void MyHV_Messages_NetworkManager::waitForQueuedStatuses() { statusesWorker_->sync([] {}); }

void MyHV_Messages_NetworkManager::sendQueuedStatuses() {
    std::vector<QueuedStatuses> taken;
    {
        std::lock_guard lock(statusesMutex_);
        taken.swap(statuses_);
        statusesDue_ = false;
    }
    if (taken.empty()) return;
    const Owner owner = currentOwner();
    // By conversation: each message's latest status (the highest: a message is read after it is received),
    // and who waits for the answer.
    struct Write {
        std::vector<std::pair<std::string, int>> messages;  // in order of queueing
        std::map<std::string, std::size_t> at;
        std::vector<Completion> done;
    };
    std::map<std::string, Write> writes;
    for (auto& queued : taken) {
        if (queued.owner != owner) {
            // Queued for a member who has signed out since: her credentials are gone.
            if (queued.done) queued.done(genericError());
            continue;
        }
        auto& write = writes[queued.conversationId];
        for (auto& id : queued.messageIds) {
            auto [it, added] = write.at.try_emplace(id, write.messages.size());
            if (added) {
                write.messages.emplace_back(std::move(id), queued.rank);
            } else {
                auto& rank = write.messages[it->second].second;
                rank = std::max(rank, queued.rank);
            }
        }
        if (queued.done) write.done.push_back(std::move(queued.done));
    }
    if (writes.empty()) return;
    pf::Json entries[3];
    for (const char* status : {MyHV_Message::kStatusReceived, MyHV_Message::kStatusRead}) {
        MyHV_Message_Recipient recipient;
        recipient.setUserId(*owner);
        recipient.setStatus(status);
        entries[statusRank(status)] = recipient.getDictionary(MyHV_Mode::ServerUpdate);
    }
    for (auto& [conversationId, write] : writes) {
        // Every part answered: the first error, if any, for every waiter.
        struct Answer {
            std::mutex mutex;
            std::size_t parts = 0;
            pf::OptError error;
            std::vector<Completion> done;
        };
        auto answer = std::make_shared<Answer>();
        answer->parts = (write.messages.size() + kStatusesAtOnce - 1) / kStatusesAtOnce;
        answer->done = std::move(write.done);
        for (std::size_t from = 0; from < write.messages.size(); from += kStatusesAtOnce) {
            pf::Json update = pf::Json::object();
            const std::size_t to = std::min(write.messages.size(), from + kStatusesAtOnce);
            for (std::size_t i = from; i < to; ++i) {
                const auto& [id, rank] = write.messages[i];
                for (const auto& [key, value] : entries[rank].items())
                    update[id + "/recipients/" + *owner + "/" + key] = value;
            }
            updateChildValuesOnRef(getMessagesPath(conversationId), update,
                                   [answer](pf::OptError error, cloud::DatabaseReference) {
                                       std::vector<Completion> done;
                                       pf::OptError result;
                                       {
                                           std::lock_guard lock(answer->mutex);
                                           if (error && !answer->error) answer->error = std::move(error);
                                           if (--answer->parts > 0) return;
                                           done.swap(answer->done);
                                           result = answer->error;
                                       }
                                       for (auto& d : done) d(result);
                                   });
        }
    }
}

void MyHV_Messages_NetworkManager::uploadStatusMessageSent(const std::shared_ptr<MyHV_Message>& message,
                                                           Completion completion) {
    uploadStatus(message, MyHV_Message::kStatusSent, "uploadStatusMessageSent",
                 kMessagesClass + "uploadStatusMessageSent:response:" + idsOf(message).messageId,
                 std::move(completion));
}

void MyHV_Messages_NetworkManager::uploadStatusMessageReceived(const std::shared_ptr<MyHV_Message>& message,
                                                               Completion completion) {
    uploadStatus(message, MyHV_Message::kStatusReceived, "uploadStatusMessageReceived",
                 kMessagesClass + "uploadStatusMessageReceived:response", std::move(completion));
}

void MyHV_Messages_NetworkManager::uploadStatusMessageRead(const std::shared_ptr<MyHV_Message>& message,
                                                           Completion completion) {
    uploadStatus(message, MyHV_Message::kStatusRead, "uploadStatusMessageRead",
                 kMessagesClass + "uploadStatusMessageRead:response", std::move(completion));
}
