#pragma once
// What the post, section and sponsor screens share: the typed managers of the current instance, the rows a
// post gets in a feed and their heights, the preview of a long message, and the alert for a failed write.
// Main thread only, apart from the pure text and layout helpers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/image.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/weak_self.h"

class MyHV_Post;
class MyHV_Posts_Manager;
class MyHV_Sections_Manager;
class MyHV_UnreadMessagesCounter_Manager;
class MyHV_Conversations_Manager;
class MyHV_Constants_Manager;
class MyHV_User_Logged_Manager;

namespace content_ui {

// Each is nothing while no instance is configured.
std::shared_ptr<MyHV_Posts_Manager> postsManager();
std::shared_ptr<MyHV_Sections_Manager> sectionsManager();
std::shared_ptr<MyHV_UnreadMessagesCounter_Manager> unreadManager();
std::shared_ptr<MyHV_Conversations_Manager> conversationsManager();
std::shared_ptr<MyHV_Constants_Manager> constantsManager();
std::shared_ptr<MyHV_User_Logged_Manager> userLoggedManager();
std::string loggedUserId();
// The server constant's value, "" when it is not stored.
std::string constantValue(const std::string& name);

enum class PostRow { Profile, Title, Message, Media, Footer };
enum class FeedKind { News, Sponsor, Section };

// The rows of a post in a feed: profile, title and message when not empty or "null", the first media when
// there is one, footer.
std::vector<PostRow> postRowsInFeed(const MyHV_Post& post);
// Profile 60, media 160, footer 40 in the news and 30 elsewhere; title and message fit their text.
double feedRowHeight(PostRow row, FeedKind kind);

// The message shown in a feed: beyond 200 UTF-16 units its first 200 (one fewer when the 200th would split a
// surrogate pair) and "...".
std::string previewText(const std::string& message);
// Number of UTF-16 units of a UTF-8 text.
std::size_t utf16Length(const std::string& text);

// The sponsor news' title in the environment (the database root): the demo's fixed text, the localised one
// elsewhere. The sponsor area's row and the feed it opens both carry it.
std::string sponsorNewsTitle(const std::string& environment);

// "strlocAlertErrorTitle" / "strlocErrorConnection".
void alertConnectionError();

// Opens the discussion of a post from `from` (the conversation screen once it is wired here).
// `ended` runs on the main queue once the screen is pushed or the member told it could not be read.
void openPostConversation(ui::ViewController& from, const std::string& conversationId,
                          std::function<void()> ended = {});

// A bundle picture, or a plain square of the given colour while the artwork is missing.
std::optional<ui::Image> pictureOrFilled(const std::string& name, unsigned rgb);

// An observer of the event, with no object and no queue, that calls the screen's member function on the
// main queue while the screen lives.
template <class Screen>
pf::ScopedObserver observeOnMain(pf::NotificationCenter& center, const char* event, Screen& screen,
                                 void (Screen::*method)()) {
    ui::WeakSelf weak(screen);
    return pf::ScopedObserver(center,
                              center.addObserver(event, nullptr, nullptr, [weak, method](const pf::Notification&) {
                                  weak.onMain([method](auto& self) { (self.*method)(); });
                              }));
}

// A screen's store reads, kept off the main thread: a post may carry megabytes of text. Reads run one at a
// time in the order asked, and each answers on the main queue while its screen lives, so answers come in that
// order too. Of the reads asked under one key while they wait, only the last runs: a burst of events costs
// one read. A member of the screen it answers; asked on the main thread.
class StoreReads {
public:
    StoreReads();

    template <class Screen, class Result>
    void ask(Screen& screen, const std::string& key, std::function<Result()> read,
             std::function<void(Screen&, Result)> answer) {
        const std::uint64_t ticket = ++asked_;
        {
            std::lock_guard lock(latest_->mutex);
            latest_->byKey[key] = ticket;
        }
        queue_->async([latest = latest_, key, ticket, read = std::move(read), answer = std::move(answer),
                       weak = ui::WeakSelf(screen), reads = this]() mutable {
            {
                std::lock_guard lock(latest->mutex);
                if (latest->byKey[key] != ticket) return;  // a later one waits behind this one
            }
            weak.onMain([result = read(), answer = std::move(answer), reads, key, ticket](Screen& self) mutable {
                reads->answered(key, ticket);  // alive with its screen
                answer(self, std::move(result));
            });
        });
    }
    // Some read has not answered yet.
    bool waiting() const;

private:
    struct Latest {
        std::mutex mutex;
        std::map<std::string, std::uint64_t> byKey;
    };
    void answered(const std::string& key, std::uint64_t ticket);

    std::shared_ptr<Latest> latest_ = std::make_shared<Latest>();
    std::shared_ptr<pf::DispatchQueue> queue_;
    std::uint64_t asked_ = 0;
};

}  // namespace content_ui
