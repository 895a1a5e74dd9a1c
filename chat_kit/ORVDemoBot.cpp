/*
 * Plays a scripted text adventure as a chat partner. A message travels over the dispatcher's queue
 * to the client registered under its "to" id; that client's delegate, the engine, moves to its own
 * serial queue and hands the text to the current scene. The scene answers through print, whose
 * completion, run after the last timed line, advances the scene's offset or enters the next scene
 * by key. The map creates the scenes once and later games reuse them, so per-game values such as
 * the keypad code are drawn anew on entry. Scene state, targetId_ and currentSence_ belong to the
 * engine's queue.
 */
#include "chat_kit/ORVDemoBot.h"

#include <chrono>
#include <cmath>

#include "platform/foundation/log.h"

namespace {

const char* const kStartMarker = "*** A NEW GAME BEGINS ***";
const char* const kGameOverMarker = "*** GAME OVER ***";
const char* const kRefusal = "The ship does not understand that. Nothing you try works.";

std::string describe(const ORVMessage& message) {
    std::string out = "{";
    // A size above 1 means a pair already follows the opening brace, so the separator comes before
    // the second pair onwards.
    for (const auto& [key, value] : message) out += (out.size() > 1 ? ", " : "") + key + " = " + value;
    return out + "}";
}

// A missing key and an empty value look the same here; callers that must tell them apart test
// count() themselves.
std::string value(const ORVMessage& message, const std::string& key) {
    auto it = message.find(key);
    return it == message.end() ? std::string() : it->second;
}

}  // namespace

// MARK: - Bus

// One routing queue keeps a sender's lines in their order.
ORVDispatcher::ORVDispatcher() : queue_(pf::makeSerialQueue("com.quarvelle.pendrake.demobot.dispatcher")) {}

ORVDispatcher& ORVDispatcher::shared() {
    static ORVDispatcher* dispatcher = new ORVDispatcher();  // lives for the process
    return *dispatcher;
}

void ORVDispatcher::registerClient(const std::shared_ptr<ORVClient>& client, const std::string& userId) {
    if (!client || userId.empty()) return;
    std::lock_guard lock(mutex_);
    // Registering an id again replaces the earlier client.
    table_[userId] = client;
}

void ORVDispatcher::unregisterClientWithUserId(const std::string& userId) {
    if (userId.empty()) return;
    std::lock_guard lock(mutex_);
    table_.erase(userId);
}

void ORVDispatcher::pushMessage(ORVMessage message) {
    queue_->async([this, message = std::move(message)] {
        pf::logLine("msg: " + describe(message));
        // Only messages with ctype "bot" and a "to" key are delivered; others end with the log
        // line. An empty "to" passes this test but finds nobody, since registerClient refuses
        // empty ids.
        if (value(message, "ctype") != "bot" || !message.count("to")) return;
        std::shared_ptr<ORVClient> client;
        {
            std::lock_guard lock(mutex_);
            auto it = table_.find(message.at("to"));
            // The table does not keep clients alive, so an expired one yields null here; a live
            // one is held by this pointer through the delegate call.
            if (it != table_.end()) client = it->second.lock();
        }
        // Called after the mutex is released, so a delegate may register or unregister clients
        // without deadlocking.
        if (client && client->delegate()) client->delegate()->clientDidReceiveMessage(message);
    });
}

void ORVClient::open() {
    // Registers first, so the client is already reachable when the delegate hears of the opening.
    // shared_from_this needs the client to be owned by a shared_ptr, as the engine's is.
    dispatcher_.registerClient(shared_from_this(), userId_);
    if (delegate_) delegate_->clientDidOpen(*this);
}

void ORVClient::close() {
    dispatcher_.unregisterClientWithUserId(userId_);
    if (delegate_) delegate_->clientDidCloseWithCode(0, "");
}

void ORVClient::sendMessage(ORVMessage message) {
    dispatcher_.pushMessage(std::move(message));
}

// MARK: - Engine

ORVEngine::ORVEngine(ORVDispatcher& dispatcher)
    : queue_(pf::makeSerialQueue("com.quarvelle.pendrake.demobot.engine")),
      sceneMap_(*this, "central_corridor"),
      client_(std::make_shared<ORVClient>(kUserId, dispatcher)) {
    client_->setDelegate(this);
    // Timed tasks run on the engine's queue, so print completions may change scenes directly.
    // Rounding matters because the float delays are inexact: 0.65 + 0.65f is just under 1.3, and
    // truncation would give 1299 ms instead of 1300.
    scheduler_ = [queue = queue_](double seconds, pf::Task task) {
        pf::after(pf::Millis(std::llround(seconds * 1000)), *queue, std::move(task));
    };
}

ORVEngine& ORVEngine::shared() {
    static ORVEngine* engine = new ORVEngine();  // lives for the process
    return *engine;
}

void ORVEngine::play() {
    pf::logLine(">>>>> game start");
    client_->open();
    // The opening scene is only made current, not entered, so the bot stays silent until a text
    // arrives. Because of the sync, play must not be called from the engine's own queue, where it
    // would wait for itself.
    queue_->sync([this] { currentSence_ = sceneMap_.openingScene(); });
}

void ORVEngine::clientDidReceiveMessage(const ORVMessage& message) {
    if (value(message, "type") != "Text") return;
    // Scenes change state only on the engine's queue.
    queue_->async([this, message] {
        std::string from = value(message, "from");
        // The first sender of a text becomes the player for the life of the engine; texts from
        // other ids are dropped.
        if (!targetId_) targetId_ = from;
        else if (*targetId_ != from) return;
        if (currentSence_) currentSence_->enter(value(message, "text"));
    });
}

// Must run on the engine's queue. Entering with nullopt rather than a text lets a scene tell its
// own start from a player's message. An unknown key leaves no current scene, and later texts are
// then ignored.
void ORVEngine::nextScene(const std::string& key) {
    currentSence_ = sceneMap_.nextScene(key);
    if (currentSence_) currentSence_->enter(std::nullopt);
}

float ORVEngine::delayOfText(const std::string& text) {
    // UTF-16 units: every byte that does not continue a sequence, plus one for four-byte sequences.
    long length = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++length;
        // A four-byte character is a surrogate pair in UTF-16: an emoji's lead byte F0 is counted
        // by both tests, giving 2, while a two-byte "é" gives 1.
        if ((c & 0xF8) == 0xF0) ++length;
    }
    if (length < 30) return 0.65f;
    if (length < 70) return 1.25f;
    return 2.0f;
}

// Schedules all the lines at once, at growing delays, and returns before any is sent. The pause
// after a line depends on that line's own length: with lines of 25, 56 and 83 units, the sends
// fall at 0.65, 1.30 and 2.55 s.
void ORVEngine::print(std::vector<std::string> lines, std::function<void()> completed) {
    double delay = 0.65;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool last = i + 1 == lines.size();
        std::string line = lines[i];
        // The task keeps a raw pointer to the engine, which must outlive whatever is still
        // scheduled. The recipient is read when the line goes out, not when it is scheduled.
        scheduler_(delay, [this, line, last, completed] {
            client_->sendMessage(
                {{"from", kUserId}, {"to", targetId_.value_or("")}, {"type", "Text"}, {"text", line}, {"ctype", "bot"}});
            if (last && completed) completed();
        });
        delay += delayOfText(line);
    }
    // With no lines there is no last one to carry the completion, so it is scheduled alone after
    // 0.65 s.
    if (lines.empty() && completed) scheduler_(delay, completed);
}

// Both ends are included, so the result is 1 to n and never 0; n must be at least 1.
int ORVEngine::randomDigit(int n) {
    return std::uniform_int_distribution<int>(1, n)(random_);
}

// MARK: - Map and scenes

ORVMap::ORVMap(ORVEngine& engine, std::string startScene) : startSence(std::move(startScene)) {
    // The engine is still being constructed when it builds its map, so scene constructors may keep
    // the reference but must not call the engine. The keys must match the strings that scenes pass
    // to nextScene.
    scenes_["central_corridor"] = std::make_unique<ORVCentralCorridor>(engine);
    scenes_["laser_weapon_armory"] = std::make_unique<ORVLasterWeaponArmory>(engine);
    scenes_["the_bridge"] = std::make_unique<ORVTheBridge>(engine);
    scenes_["escape_pod"] = std::make_unique<ORVEscapePod>(engine);
    scenes_["death"] = std::make_unique<ORVDeath>(engine);
}

ORVSence* ORVMap::nextScene(const std::string& key) const {
    auto it = scenes_.find(key);
    return it == scenes_.end() ? nullptr : it->second.get();
}

void ORVTwoStepSence::printThen(std::vector<std::string> lines, std::optional<std::string> nextSceneKey) {
    engine_.print(std::move(lines), [this, nextSceneKey] {
        // The offset moves before the next scene is entered, because nextScene enters at once and
        // may pick this very scene, as the bridge does after a refused answer.
        nextOffset();
        if (nextSceneKey) engine_.nextScene(*nextSceneKey);
    });
}

void ORVCentralCorridor::offset0(const std::optional<std::string>& text) {
    // nullopt also differs from "/start", so coming back here after a game prints nothing; a new
    // game waits for the player to send exactly that text.
    if (text != "/start") return;
    printThen({kStartMarker, "The Gothons of Planet Percal #25 have boarded your ship.",
               "You are the last survivor, running down the central corridor to the weapons armory.",
               "A Gothon jumps out, red scaly skin, a costume of dead crew, blocking the door.",
               "Do you shoot, dodge, or tell a joke?"},
              std::nullopt);
}

void ORVCentralCorridor::offset1(const std::optional<std::string>& text) {
    std::string answer = text.value_or("");
    // Answers are matched exactly, including case: "Shoot" is refused and, in this scene, leads to
    // death.
    if (answer == "shoot") {
        printThen({"Quick on the draw you yank out your blaster and fire it at the Gothon.",
                   "His clown costume is flowing and moving around his body, which throws off your aim.",
                   "Your laser hits his costume but misses him entirely.",
                   "This completely ruins his brand new costume his mother bought him.",
                   "He flies into a rage and blasts you repeatedly in the face until you are dead."},
                  "death");
    } else if (answer == "dodge") {
        printThen({"Like a world class boxer you dodge, weave, slip and slide.",
                   "Your foot slips and you bang your head on the metal wall and pass out.",
                   "You wake up shortly after only to die as the Gothon eats you."},
                  "death");
    } else if (answer == "tell a joke") {
        printThen({"Lucky for you they made you learn Gothon insults in the academy.",
                   "You tell the one Gothon joke you know.", "The Gothon stops, tries not to laugh, then bursts out.",
                   "While he's laughing you run past him to the armory door."},
                  "laser_weapon_armory");
    } else {
        printThen({kRefusal}, "death");
    }
}

std::string ORVLasterWeaponArmory::rand() {
    return std::to_string(engine_.randomDigit(9));
}

void ORVLasterWeaponArmory::offset0(const std::optional<std::string>&) {
    // Three digits from 1 to 9 joined as text, so the code lies between 111 and 999 and holds no
    // zero. The guess is compared as a string, so extra spaces make it wrong.
    code_ = rand() + rand() + rand();
    guesses_ = 0;
    pf::logLine("laser_weapon_armory code: " + code_);
    engine_.print({"You do a dive roll into the Weapon Armory and crouch for more Gothons.",
                   "It's dead quiet, too quiet.", "You find the neutron bomb in its container.",
                   "There's a keypad lock on the box and you need the code to get the bomb out.",
                   "If you get the code wrong 10 times the lock closes forever.", "The code is 3 digits."},
                  [this] { nextOffset(); });
}

void ORVLasterWeaponArmory::offset1(const std::optional<std::string>& text) {
    std::string guess = text.value_or("");
    if (guess == code_) {
        printThen({"The container clicks open and the seal breaks, letting gas out.",
                   "You grab the neutron bomb and run to the bridge."},
                  "the_bridge");
    } else if (guesses_ <= 9) {
        // Uses print rather than printThen, so the offset stays put and the next text is taken as
        // another guess. The miss is counted once the buzz has been sent.
        engine_.print({"BZZZZEDDD!"}, [this] { ++guesses_; });
    } else {
        printThen({"The lock buzzes one last time and melts shut.",
                   "The Gothons blow up the ship from their ship and you die."},
                  "death");
    }
}

void ORVTheBridge::offset0(const std::optional<std::string>&) {
    engine_.print({"You burst onto the Bridge with the neutron bomb under your arm.",
                   "Five Gothons are trying to take control of the ship.",
                   "They see the bomb and don't want to set it off. Throw it, or slowly place it?"},
                  [this] { nextOffset(); });
}

void ORVTheBridge::offset1(const std::optional<std::string>& text) {
    std::string answer = text.value_or("");
    if (answer == "throw the bomb") {
        printThen({"In a panic you throw the bomb at the group of Gothons.", "A Gothon shoots you right in the back.",
                   "As you die you see another Gothon disarm the bomb.", "You die knowing they will probably blow up."},
                  "death");
    } else if (answer == "slowly place the bomb") {
        printThen({"You point your blaster at the bomb under your arm.", "The Gothons put their hands up and sweat.",
                   "You inch to the door, place the bomb carefully, then jump through the door.",
                   "You run to the escape pod to get off this tin can."},
                  "escape_pod");
    } else {
        // Unlike in the corridor, a refused answer is not fatal: the bridge is entered again.
        printThen({kRefusal}, "the_bridge");
    }
}

std::string ORVEscapePod::rand() {
    return std::to_string(engine_.randomDigit(5));
}

void ORVEscapePod::offset0(const std::optional<std::string>&) {
    goodPod_ = rand();
    pf::logLine("escape_pod goodPod: " + goodPod_);
    engine_.print({"You rush through the ship trying to make it to the escape pods.",
                   "Some Gothons might be on the ship, so you run silently.", "You get to the chamber with the pods.",
                   "Some could be damaged but you don't have time to look.", "There are 5 pods, which one do you take?"},
                  [this] { nextOffset(); });
}

void ORVEscapePod::offset1(const std::optional<std::string>& text) {
    std::string guess = text.value_or("");
    // The reply is not checked against the range 1 to 5; any text other than the drawn number
    // counts as a bad pod and is echoed in the answer.
    if (guess == goodPod_) {
        // Winning sends the game-over marker here because it bypasses the death scene, which sends
        // the marker for lost games.
        printThen({"You jump into pod " + guess + " and hit the eject button.",
                   "The pod slides out into space heading to the planet below.",
                   "As it flies you look back and see your ship implode then explode.", "You won!", kGameOverMarker},
                  "central_corridor");
    } else {
        printThen({"You jump into pod " + guess + " and hit the eject button.",
                   "The pod escapes into space, then implodes as the hull ruptures."},
                  "death");
    }
}

const std::vector<std::string>& ORVDeath::quips() {
    if (quips_.empty())
        quips_ = {"You died. You kinda suck at this.", "Your mom would be proud... if she were smarter.",
                  "Such a luser.", "I have a small puppy that's better at this."};
    return quips_;
}

void ORVDeath::enter(const std::optional<std::string>&) {
    const auto& all = quips();
    // randomDigit(4) gives 1 to 4, so subtracting one yields a valid index from 0 to 3.
    std::string quip = all[std::size_t(engine_.randomDigit(int(all.size())) - 1)];
    engine_.print({quip, kGameOverMarker}, [this] { engine_.nextScene("central_corridor"); });
}

void ORVGame::load() {
    static std::once_flag once;
    // Later calls do nothing, and a concurrent caller waits until play has returned.
    std::call_once(once, [] { ORVEngine::shared().play(); });
}
