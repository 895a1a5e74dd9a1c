// The app: with no command it opens the app window on the embedded back end in the app data folder (demo
// data loaded on its first start), or on a served back end (`pendrake-backend serve`) when one is chosen:
// --backend URL (or PENDRAKE_BACKEND_URL), otherwise the server remembered by the login screen; with a
// certificate the system does not trust, --backend-ca FILE (or PENDRAKE_BACKEND_CA) names the authority's
// PEM file. The command-line client stays available and honours the same choice.
//
//   pendrake                              opens the app window
//   pendrake --screenshot FILE [SECONDS [TAB]] starts the app, saves the window as PNG after start-up (or
//                                        after the given seconds, e.g. to let a saved login sign in; with
//                                        a tab index, that tab shown) and ends
//   pendrake [cli] signin [email password] signs a member in (the demo member Anna Rossi by default), runs the
//                                        post-login chain, waits for the first synchronisation and prints
//                                        what it stored
//   pendrake [cli] send <text> [email password] the same, then sends the text to the demo discussion group
//   pendrake [cli] send-to <conversation id> <text> [email password] the same, to that conversation
//   pendrake [cli] chat <member id> <text> [email password] the same, then sends the text through the chat
//                                        engine to that member and prints the conversation
//   pendrake [cli] listen SECONDS [email password] the same, then prints one line per message arriving in
//                                        any of the member's conversations (conversation id, sender id,
//                                        text) until the seconds have passed
//   pendrake [cli] talk SECONDS [email password] the same, and sends each line read from standard input
//                                        to the demo discussion group
//   pendrake [cli] send-picture <file> <conversation id> [email password] the same, then sends the picture
//                                        (also its own thumbnail) to the conversation and prints the message
//                                        id and the picture's storage path
//   pendrake [cli] read-storage <path> <file> [email password] the same, then reads the storage object at
//                                        the path with the member's token into the file
//   pendrake [cli] like|unlike <post id> [email password] the same, then likes (or unlikes) the post
//   pendrake [cli] likes <post id> SECONDS [email password] the same, then prints the post's stored like
//                                        count, and again each time it changes, until the seconds have passed
//   pendrake [cli] new-group <name> <member id> [email password] the same, then creates a private group
//                                        inviting that member and prints its id
//   pendrake [cli] invitations SECONDS [email password] the same, then prints one line per invitation
//                                        pending in the member's mailbox (conversation id, inviting member
//                                        id), also those arriving, until the seconds have passed
//   pendrake [cli] accept <conversation id> [email password] the same, then accepts the member's pending
//                                        invitation to that conversation
//   pendrake [cli] accept-listen <conversation id> SECONDS [email password] accepts as accept does, then
//                                        prints the messages arriving as listen does
//   pendrake [cli] chat-listen SECONDS [email password] the same, then starts the chat engine and prints
//                                        one line per engine message arriving (conversation id, sender id,
//                                        text) until the seconds have passed
//   pendrake [cli] dump [path]           prints the embedded back end's tree below "demo" (or below the path)
//   pendrake [cli] members               lists the demo members
//
// -v shows the trace log (silent otherwise).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifdef PENDRAKE_WITH_APP
#include "app/MyAppDelegate.h"
#include "chat_kit/ORVDemoBot.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/ui_probe.h"
#include "platform/ui/window.h"
#endif
#include "backend/backend.h"
#include "model/MyHV_Constant.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/network_transport.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/folder_lock.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/tree/path.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "tools/pendrake_chat.h"
#ifdef PENDRAKE_WITH_APP
#include "tools/pendrake_engine_host.h"
#endif
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

constexpr const char* kDemoEmail = "anna.rossi@pendrake.demo";
constexpr const char* kDemoPassword = "anna-demo-1";
constexpr const char* kDemoGroup = "-DemoConvPublic0001";

std::string text(const pf::Json& value) { return MyHV_Json::formatted(value); }

void usage() {
    std::puts(
        "usage: pendrake [-v] [--backend URL [--backend-ca FILE]]\n"
        "                [--screenshot FILE [SECONDS [TAB]] | [cli] signin [email password] | [cli] send <text> [email password] |\n"
        "                 [cli] send-to <conversation id> <text> | [cli] accept-listen <conversation id> <seconds> |\n"
        "                 [cli] chat <member id> <text> [email password] | [cli] listen|talk <seconds> [email password] |\n"
        "                 [cli] send-picture <file> <conversation id> |\n"
        "                 [cli] read-storage <path> <file> | [cli] like|unlike|open <post id> |\n"
        "                 [cli] likes|comments|views <post id> <seconds> | [cli] leave <conversation id> |\n"
        "                 [cli] new-group <name> <member id> | [cli] accept <conversation id> | [cli] invitations|chat-listen <seconds>  (each [email password]) |\n"
        "                 [cli] dump [path] | [cli] members]");
}

// Drives the main loop until the flag is set; false after the timeout.
bool waitFor(const bool& done, int seconds = 30) {
    return pf::MainRunLoop::runUntil([&] { return done; }, pf::Millis(seconds * 1000));
}

bool connect() {
    MyPendrake::configure();
    // A served back end is asked first, so a wrong address or an untrusted certificate is told at once.
    std::string why;
    if (const std::string url = MyPendrake::backendUrl(); !url.empty()) {
        auto check = cloud::checkServer(url, std::chrono::seconds(10));
        if (!check.usable()) why = check.message;
    }
    if (!why.empty()) {
        std::fprintf(stderr, "pendrake: %s\n", why.c_str());
        return false;
    }
    auto network = MyPendrake::networkManager();
    if (!network || !pf::MainRunLoop::runUntil([&] { return network->isConnected(); }, pf::Millis(10000))) {
        std::fprintf(stderr, "pendrake: the back end (%s) cannot be reached\n", MyPendrake::backendDescription().c_str());
        return false;
    }
    return true;
}

// Signs in, runs the post-login chain and waits until the store has been quiet for a while, as the
// first-sync loading screen does.
bool signIn(const std::string& email, const std::string& password) {
    bool done = false;
    pf::OptError error;
    MyPendrake::loginManager()->login(email, password, [&](pf::OptError e) {
        error = e;
        done = true;
    });
    if (!waitFor(done) || error) {
        std::fprintf(stderr, "pendrake: sign-in failed: %s (code %lld)\n", error ? error->description.c_str() : "",
                     error ? static_cast<long long>(error->code) : 0LL);
        return false;
    }
    auto db = MyPendrake::dbManager();
    db->startUpdateAfterLogin();
    done = false;
    MyPendrake::dataManager()->initializeProfileJustLoggedIn([&](pf::OptError e) {
        error = e;
        done = true;
    });
    if (!waitFor(done) || error) {
        std::fprintf(stderr, "pendrake: the post-login chain failed: %s (code %lld)\n",
                     error ? error->description.c_str() : "no answer",
                     error ? static_cast<long long>(error->code) : 0LL);
        return false;
    }
    for (int i = 0; i < 30 && !db->isCalm(); ++i) pf::MainRunLoop::runFor(pf::Millis(1000));
    return true;
}

void printStored() {
    auto data = MyPendrake::dataManager();
    auto db = MyPendrake::dbManager();
    auto logged = data->userLoggedManager();
    auto uid = data->getUserLoggedId().value_or("");

    std::printf("Signed in as %s\n\nStored by the post-login chain:\n", uid.c_str());
    if (auto user = logged->getUserLoggedPublic()) {
        const auto& d = *user->details();
        std::printf("  profile         %s <%s>, %s, %s (%s)\n", d.fullname().c_str(), text(d.email()).c_str(),
                    text(d.city()).c_str(), text(d.affiliation()).c_str(), d.getSpecializationName().c_str());
        if (!text(d.details()).empty()) std::printf("                  %s\n", text(d.details()).c_str());
        std::printf("  last online     %s\n",
                    user->status()->last_online_asString().c_str());
    }
    if (auto details = logged->getUserLoggedPrivateDetails()) {
        std::printf("  language        %s\n", text(details->language()).c_str());
    }
    if (auto memberships = logged->getUserLoggedPrivateConversations()) {
        for (const auto& m : memberships->snapshot()) {
            std::printf("  membership      %s: %s, notifications %s\n", text(m->conversationId()).c_str(),
                        text(m->status()).c_str(), text(m->status_notifications()).c_str());
        }
    }
    if (auto posts = logged->getUserLoggedPrivatePosts()) {
        std::printf("  post flags      %zu\n", posts->snapshot().size());
    }
    std::printf("  roles           administrator %s, sponsor %s\n", logged->isAdmin() ? "yes" : "no",
                logged->isSponsor() ? "yes" : "no");

    auto constants = data->constantsManager();
    for (const char* name : {MyHV_Constants_Manager::ARCHITECTURE_MODE, MyHV_Constants_Manager::SECTION_VISUALIZATION_MODE,
                             MyHV_Constants_Manager::WITH_SPONSOR_SECTION, MyHV_Constants_Manager::STREAMING_ENABLED,
                             MyHV_Constants_Manager::CONTACTS_EMAIL, MyHV_Constants_Manager::CONTACTS_WEBSITE}) {
        auto value = constants->getConstantValue(name);
        std::printf("  constant        %s = %s\n", name, value ? value->c_str() : "(not stored)");
    }
    for (const char* type : {"SECTION_TYPE_NORMAL", "SECTION_TYPE_SPONSOR", "SECTION_TYPE_ADMIN"}) {
        for (const auto& section : db->sectionsDBManager()->getAllSectionsOfType(type)) {
            std::printf("  section         %s (%s)\n", text(section->details()->title()).c_str(), type);
        }
    }
    for (const auto& post : db->postsDBManager()->getAllPosts()) {
        std::printf("  post            %s\n", text(post->main()->title()).c_str());
    }
    for (const char* type : {"1_V_1", "PRIVATE_GROUP", "PUBLIC_GROUP"}) {
        for (const auto& conversation : db->conversationsDBManager()->getAllConversationsOfType(type)) {
            std::string id = text(conversation->details()->conversationId());
            auto messages = db->messagesDBManager()->getMessagesForConversation(id, 0);
            std::printf("  conversation    %s (%s), %zu messages stored\n",
                        text(conversation->details()->name()).c_str(), type, messages.size());
            for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
                std::printf("                  %s: %s\n", text((*it)->details()->sender_fullname()).c_str(),
                            text((*it)->details()->text()).c_str());
            }
        }
    }
    for (const auto& topic : MyPendrake::pushManager()->subscriptions()) {
        std::printf("  push topic      %s\n", topic.c_str());
    }
}

int commandSend(const std::string& message, const std::string& conversationId = kDemoGroup) {
    auto messages = std::dynamic_pointer_cast<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    if (!messages) {
        std::fprintf(stderr, "pendrake: no messages manager in this build\n");
        return 1;
    }
    bool done = false;
    pf::OptError error;
    messages->sendMessageText(message, conversationId, [&](std::shared_ptr<MyHV_Message>, pf::OptError e) {
        error = e;
        done = true;
    });
    if (!waitFor(done) || error) {
        std::fprintf(stderr, "pendrake: the message was not sent: %s\n", error ? error->description.c_str() : "");
        return 1;
    }
    std::printf("Sent to %s: %s\n", conversationId.c_str(), message.c_str());
    return 0;
}

// Lines read from standard input, handed to the main loop one by one (the reading thread never touches
// the data layer).
class StdinLines {
public:
    StdinLines() {
        std::thread([state = state_] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(state->mutex);
                state->lines.push_back(line);
            }
        }).detach();
    }
    std::optional<std::string> next() {
        std::lock_guard lock(state_->mutex);
        if (state_->lines.empty()) return std::nullopt;
        std::string line = std::move(state_->lines.front());
        state_->lines.pop_front();
        return line;
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One line per message that arrives in any of the member's conversations while it runs. With talk, every
// line read from standard input is also sent to the demo group (queued while the back end is away). The
// first step, when given, runs once the arrivals are watched; its failure ends the command.
int commandListen(int seconds, bool talk, const std::function<int()>& first = {}) {
    auto center = MyPendrake::notificationCenter();
    auto db = MyPendrake::dbManager();
    if (!center || !db) return 1;
    std::set<std::string> printed;
    auto printMessage = [&](const pf::Notification& note) {
        const pf::Json& info = note.userInfo;
        if (!info.is_object()) return;
        for (const auto& messageId : MyHV_Events::messageIdsOf(info)) {
            if (messageId.empty() || printed.count(messageId)) continue;
            auto message = db->messagesDBManager()->getMessageById(messageId);
            // An own message whose sending failed is told too: it never arrived.
            if (!message || message->isStatusFailed()) continue;
            printed.insert(messageId);
            const auto& d = *message->details();
            std::string kind = text(d.message_type());
            std::string body = text(d.text());
            if (kind != "TEXT" && !kind.empty()) body = "[" + kind + "] " + body;
            std::printf("%s\t%s\t%s\n", text(d.conversationId()).c_str(), text(d.senderId()).c_str(), body.c_str());
        }
        std::fflush(stdout);
    };
    // Messages already stored by the sign-in are not new: only those that arrive from now on.
    for (const char* type : {"1_V_1", "PRIVATE_GROUP", "PUBLIC_GROUP"}) {
        for (const auto& conversation : db->conversationsDBManager()->getAllConversationsOfType(type)) {
            for (const auto& m : db->messagesDBManager()->getMessagesForConversation(
                     text(conversation->details()->conversationId()), 0))
                printed.insert(text(m->details()->messageId()));
        }
    }
    pf::ScopedObserver observer(*center, center->addObserver(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr,
                                                             &pf::mainQueue(), printMessage));
    if (first)
        if (int rc = first()) return rc;
    std::printf("Listening for %d seconds\n", seconds);
    std::fflush(stdout);
    auto messages = std::dynamic_pointer_cast<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    std::optional<StdinLines> input;
    if (talk && messages) input.emplace();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pf::MainRunLoop::runFor(pf::Millis(100));
        while (auto line = input ? input->next() : std::nullopt) {
            if (line->empty()) continue;
            messages->sendMessageText(*line, kDemoGroup, [text = *line](std::shared_ptr<MyHV_Message>, pf::OptError e) {
                if (e) std::fprintf(stderr, "pendrake: not sent: %s: %s\n", text.c_str(), e->description.c_str());
                else std::printf("sent\t%s\n", text.c_str());
                std::fflush(stdout);
            });
        }
    }
    return 0;
}

// Runs an asynchronous step of a manager on the main loop; false (with a line on standard error) when it
// fails or does not answer.
bool finished(const std::string& what, const std::function<void(std::function<void(pf::OptError)>)>& step, int seconds = 30) {
    bool done = false;
    pf::OptError error;
    step([&](pf::OptError e) {
        error = e;
        done = true;
    });
    if (!waitFor(done, seconds) || error) {
        std::fprintf(stderr, "pendrake: %s failed: %s\n", what.c_str(), error ? error->description.c_str() : "no answer");
        return false;
    }
    return true;
}

template <class Manager, class Interface>
std::shared_ptr<Manager> concrete(const std::shared_ptr<Interface>& manager) {
    auto found = std::dynamic_pointer_cast<Manager>(manager);
    if (!found) std::fprintf(stderr, "pendrake: this build has no such manager\n");
    return found;
}

// Runs for the seconds, printing each line that the poll gives and that was not printed before.
int printNewLines(int seconds, const std::function<std::vector<std::string>()>& poll) {
    std::set<std::string> printed;
    std::printf("Watching for %d seconds\n", seconds);
    std::fflush(stdout);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        for (const auto& line : poll()) {
            if (!printed.insert(line).second) continue;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    } while (std::chrono::steady_clock::now() < until && (pf::MainRunLoop::runFor(pf::Millis(100)), true));
    return 0;
}

int commandNewGroup(const std::string& name, const std::string& memberId) {
    auto conversations = concrete<MyHV_Conversations_Manager>(MyPendrake::dataManager()->conversationsManager());
    if (!conversations) return 1;
    std::shared_ptr<MyHV_Conversation> group;
    // Created first, then the member invited as the group's screen adds members: the creation chain sends
    // its own invitations without waiting for them, and this process may end as soon as it answers.
    if (!finished("creating the group", [&](auto done) {
            conversations->createNewConversationWithName(name, {}, std::nullopt, std::nullopt,
                                                         [&, done](auto conversation, pf::OptError e) {
                                                             group = conversation;
                                                             done(e);
                                                         });
        }))
        return 1;
    if (!finished("the invitation", [&](auto done) { conversations->inviteUsers({memberId}, group, done); }))
        return 1;
    std::string conversationId = text(group->details()->conversationId());
    std::printf("group\t%s\n", conversationId.c_str());
    return 0;
}

// The object's path in a download address ("<base>/v0/b/<bucket>/o/<percent-encoded path>?alt=media&...").
std::string storagePathOf(const std::string& address) {
    auto from = address.find("/o/");
    if (from == std::string::npos) return "";
    std::string encoded = address.substr(from + 3, address.find('?', from) - from - 3), path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            path += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += encoded[i];
        }
    }
    return path;
}

int commandSendPicture(const std::string& file, const std::string& conversationId) {
    auto messages = concrete<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!messages) return 1;
    if (bytes.empty()) {
        std::fprintf(stderr, "pendrake: %s cannot be read\n", file.c_str());
        return 1;
    }
    std::string messageId, address;
    if (!finished("sending the picture", [&](auto done) {
            messages->sendMessageMedia("picture", bytes, bytes, "IMAGE", conversationId,
                                       [&, done](std::shared_ptr<MyHV_Message> message, pf::OptError e) {
                                           if (message) messageId = text(message->details()->messageId());
                                           if (message) address = text(message->media()->file_url());
                                           done(e);
                                       });
        }))
        return 1;
    std::printf("picture\t%s\t%s\n", messageId.c_str(), storagePathOf(address).c_str());
    return 0;
}

int commandReadStorage(const std::string& path, const std::string& file) {
    auto storage = MyPendrake::storage();
    if (!storage) return 1;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (!finished("reading " + path, [&](auto done) {
            storage->referenceWithPath(path).dataWithMaxSize(64 << 20, [&, done](auto data, pf::OptError e) {
                bytes = std::move(data);
                done(e);
            });
        }))
        return 1;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
    std::printf("read\t%zu bytes\n", bytes->size());
    return 0;
}

int commandLike(const std::string& postId, bool like) {
    auto posts = concrete<MyHV_Posts_Manager>(MyPendrake::dataManager()->postsManager());
    if (!posts) return 1;
    if (!finished(like ? "the like" : "the unlike", [&](auto done) {
            if (like) posts->setLike(postId, done);
            else posts->setNotLike(postId, done);
        }))
        return 1;
    std::printf("%s\t%s\n", like ? "liked" : "unliked", postId.c_str());
    return 0;
}

// counter: "likes", "comments" or "views".
int commandCounter(const std::string& counter, const std::string& postId, int seconds) {
    // Kept in step while it is watched, as the feed does for a post it shows.
    auto manager = concrete<MyHV_Posts_Manager>(MyPendrake::dataManager()->postsManager());
    if (!manager) return 1;
    manager->getPost(postId, nullptr);
    auto posts = MyPendrake::dbManager()->postsDBManager();
    std::optional<std::int64_t> last;
    int changes = 0;
    // Each change on a line of its own, also a return to an earlier count.
    return printNewLines(seconds, [&]() -> std::vector<std::string> {
        auto post = posts->getPostById(postId);
        if (!post) return {};
        const auto& counters = *post->counters();
        std::int64_t count = counter == "likes"      ? counters.counter_likes()
                             : counter == "comments" ? counters.counter_messages_sent()
                                                     : counters.counter_visualizations();
        if (last == count) return {};
        last = count;
        return {counter + "\t" + std::to_string(count) + "\t#" + std::to_string(++changes)};
    });
}

int commandOpen(const std::string& postId) {
    auto posts = concrete<MyHV_Posts_Manager>(MyPendrake::dataManager()->postsManager());
    if (!posts || !finished("opening the post", [&](auto done) { posts->setVisualized(postId, done); })) return 1;
    std::printf("opened\t%s\n", postId.c_str());
    return 0;
}

int commandLeave(const std::string& conversationId) {
    auto conversations = concrete<MyHV_Conversations_Manager>(MyPendrake::dataManager()->conversationsManager());
    if (!conversations ||
        !finished("leaving", [&](auto done) { conversations->leaveConversation(conversationId, std::move(done)); }))
        return 1;
    // The message that says so is sent behind the answer, with no answer of its own: give it time to go out.
    pf::MainRunLoop::runUntil([] { return false; }, pf::Millis(3000));
    std::printf("left\t%s\n", conversationId.c_str());
    return 0;
}

int commandAccept(const std::string& conversationId) {
    auto invitations = concrete<MyHV_Invitations_Manager>(MyPendrake::dataManager()->invitationsManager());
    if (!invitations) return 1;
    // An invitation written before the sign-in may still be on its way to the store.
    std::shared_ptr<MyHV_Invitation> invitation;
    pf::MainRunLoop::runUntil(
        [&] {
            for (const auto& pending : invitations->getAllPendingInvitations())
                if (text(pending->details()->conversationId()) == conversationId) invitation = pending;
            return invitation != nullptr;
        },
        pf::Millis(30000));
    if (invitation) {
        if (!finished("accepting the invitation",
                      [&](auto done) { invitations->acceptInvitation(invitation, std::move(done)); }))
            return 1;
        std::printf("accepted\t%s\n", conversationId.c_str());
        return 0;
    }
    std::fprintf(stderr, "pendrake: no pending invitation to %s\n", conversationId.c_str());
    return 1;
}

int commandInvitations(int seconds) {
    auto invitations = concrete<MyHV_Invitations_Manager>(MyPendrake::dataManager()->invitationsManager());
    if (!invitations) return 1;
    return printNewLines(seconds, [&] {
        std::vector<std::string> lines;
        for (const auto& invitation : invitations->getAllPendingInvitations()) {
            const auto& d = *invitation->details();
            lines.push_back("invitation\t" + text(d.conversationId()) + "\t" + text(d.invited_by_UserId()));
        }
        return lines;
    });
}

int commandDump(const std::string& path) {
    if (!MyPendrake::backendUrl().empty()) {
        std::fprintf(stderr,
                     "pendrake: dump reads the embedded back end's tree; this process uses the served back end %s "
                     "(run dump where it is served, with PENDRAKE_DATA_DIR set to its folder and no "
                     "PENDRAKE_BACKEND_URL)\n",
                     MyPendrake::backendUrl().c_str());
        return 1;
    }
    auto server = MyPendrake::backend();
    auto parsed = pf::tree::Path::parse(path.empty() ? MyHV_NetworkManager::kRootNode : path);
    if (!server || !parsed) {
        std::fprintf(stderr, "pendrake: nothing to dump\n");
        return 1;
    }
    std::printf("%s\n", server->database().value(*parsed).dump(2).c_str());
    return 0;
}

}  // namespace

#ifdef PENDRAKE_WITH_APP
// The app started from a menu has no terminal to print to: a refusal to start also shows in a window, as
// one alert; the program ends once it is answered (or its window closed).
class RefusalAlert : public ui::ApplicationDelegate {
public:
    explicit RefusalAlert(std::string message) : message_(std::move(message)) {}
    bool didFinishLaunching(ui::Application& application) override {
        window_ = std::make_shared<ui::Window>(ui::Screen::mainBounds());
        auto root = std::make_shared<ui::ViewController>();
        window_->setRootViewController(root);
        window_->makeKeyAndVisible();
        ui::startUiProbeFromEnvironment();  // only when PENDRAKE_UI_PROBE names a socket (real-window tests)
        auto alert = ui::AlertController::alertControllerWithTitle("Pendrake cannot start", message_,
                                                                   ui::AlertControllerStyle::Alert);
        alert->addAction(ui::AlertAction::actionWithTitle(
            "Ok", ui::AlertActionStyle::Default, [&application](ui::AlertAction&) { application.quit(1); }));
        root->presentViewController(alert, false);
        return true;
    }

private:
    std::string message_;
    std::shared_ptr<ui::Window> window_;
};
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    std::erase_if(args, [&](const std::string& a) { return a == "-v" ? (verbose = true) : false; });
    if (!verbose) pf::setLogSink({});
    // --backend URL and --backend-ca FILE: the same choice as the environment's, for everything below.
    for (const char* option : {"--backend", "--backend-ca"}) {
        auto it = std::find(args.begin(), args.end(), option);
        if (it == args.end()) continue;
        if (it + 1 == args.end()) {
            usage();
            return 2;
        }
        ::setenv(std::string(option) == "--backend" ? "PENDRAKE_BACKEND_URL" : "PENDRAKE_BACKEND_CA", (it + 1)->c_str(), 1);
        args.erase(it, it + 2);
    }
    pf::MainRunLoop::bindToCurrentThread();
    // One data folder, one process: a second app on it would corrupt what the first holds.
    std::string folderHolder;
    auto folderLock = pf::FolderLock::acquire(pf::appDataFolder(), &folderHolder);
    if (!folderLock) {
        std::string message = pf::folderInUseMessage(pf::appDataFolder(), folderHolder);
        std::fprintf(stderr, "pendrake: %s\n", message.c_str());
#ifdef PENDRAKE_WITH_APP
        // The app window was asked for: the message shows there too, unless nothing would show it.
        if (args.empty() && ui::Application::showsWindows()) {
            message[0] = char(std::toupper(static_cast<unsigned char>(message[0])));
            ui::ApplicationMain(argc, argv, std::make_unique<RefusalAlert>(message + "."));
        }
#endif
        return 1;
    }
    // Pool work stops before the folder lock is released and before static destruction.
    pf::QueueShutdown queueShutdown;

#ifdef PENDRAKE_WITH_APP
    // No command: the app window. "cli" keeps the command-line client.
    if (args.empty() || args[0] == "--screenshot") {
        if (!args.empty() && (args.size() < 2 || args.size() > 4)) {
            usage();
            return 2;
        }
        // The chat kit's demo bot starts before the app, as a load-time hook would.
        ORVGame::load();
        int delayMs = args.size() >= 3 ? std::atoi(args[2].c_str()) * 1000 : 0;
        int tab = args.size() == 4 ? std::atoi(args[3].c_str()) : -1;
        installChatEngineHost();
        int rc = runPendrakeApp(argc, argv, args.empty() ? "" : args[1], delayMs, tab);
        removeChatEngineHost();
        return rc;
    }
#endif
    if (!args.empty() && args[0] == "cli") args.erase(args.begin());

    std::string command = args.empty() ? "signin" : args[0];
    // The signed-in commands and how many values each takes before the optional e-mail and password.
    static const std::map<std::string, std::size_t> kSignedInCommands = {
        {"signin", 0},       {"send", 1},        {"chat", 2},         {"listen", 1},       {"talk", 1},
        {"send-picture", 2}, {"read-storage", 2}, {"like", 1},         {"unlike", 1},
        {"likes", 2},        {"comments", 2},    {"views", 2},        {"open", 1},        {"leave", 1},
        {"new-group", 2},    {"invitations", 1}, {"chat-listen", 1},  {"accept", 1},      {"send-to", 2},
        {"accept-listen", 2}};
    if (!kSignedInCommands.contains(command) && command != "dump" && command != "members") {
        if (args.size() == 2 && command.find('@') != std::string::npos) {
            args.insert(args.begin(), "signin");  // pendrake <email> <password>
            command = "signin";
        } else {
            usage();
            return 2;
        }
    }
    if (command == "members") {
        std::puts("Demo members (their passwords are demo values):");
        std::puts("  Anna Rossi                   anna.rossi@pendrake.demo     anna-demo-1");
        std::puts("  Bruno Bianchi                bruno.bianchi@pendrake.demo  bruno-demo-2");
        std::puts("  Carla Verdi (administrator)  carla.admin@pendrake.demo    carla-demo-3");
        return 0;
    }

    int rc = 0;
    {
        // The app's own data folder and back end (embedded, or the served one chosen), torn down before the
        // process ends.
        MyPendrake::Instance app(MyPendrake::appOptions());
        if (command == "dump") {
            rc = commandDump(args.size() > 1 ? args[1] : "");
        } else if (!connect()) {
            rc = 1;
        } else {
            std::size_t credentials = kSignedInCommands.at(command) + 1;
            // The one value that counts seconds comes last.
            bool timed = command == "listen" || command == "talk" || command == "likes" || command == "comments" ||
                         command == "views" || command == "invitations" || command == "chat-listen" ||
                         command == "accept-listen";
            if (args.size() < credentials || (timed && std::atoi(args[credentials - 1].c_str()) <= 0)) {
                usage();
                return 2;
            }
            std::string email = args.size() > credentials + 1 ? args[credentials] : kDemoEmail;
            std::string password = args.size() > credentials + 1 ? args[credentials + 1] : kDemoPassword;
            if (!signIn(email, password)) {
                rc = 1;
            } else {
                if (command == "send") rc = commandSend(args[1]);
                if (command == "send-to") rc = commandSend(args[2], args[1]);
                if (command == "chat") rc = commandChat(args[1], args[2]);
                if (command == "listen" || command == "talk") rc = commandListen(std::atoi(args[1].c_str()), command == "talk");
                if (command == "send-picture") rc = commandSendPicture(args[1], args[2]);
                if (command == "read-storage") rc = commandReadStorage(args[1], args[2]);
                if (command == "like" || command == "unlike") rc = commandLike(args[1], command == "like");
                if (command == "likes" || command == "comments" || command == "views")
                    rc = commandCounter(command, args[1], std::atoi(args[2].c_str()));
                if (command == "open") rc = commandOpen(args[1]);
                if (command == "leave") rc = commandLeave(args[1]);
                if (command == "new-group") rc = commandNewGroup(args[1], args[2]);
                if (command == "accept") rc = commandAccept(args[1]);
                if (command == "accept-listen")
                    rc = commandListen(std::atoi(args[2].c_str()), false, [&] { return commandAccept(args[1]); });
                if (command == "invitations") rc = commandInvitations(std::atoi(args[1].c_str()));
                if (command == "chat-listen") rc = commandChatListen(std::atoi(args[1].c_str()));
                if (rc == 0 && (command == "signin" || command == "send" || command == "chat")) printStored();
            }
        }
    }
    pf::MainRunLoop::drain();
    return rc;
}
