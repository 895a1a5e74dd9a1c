#pragma once
// A scripted text-adventure bot on an in-process message bus. Clients register
// under a user id; a message {"from","to","type","text","ctype"} with ctype
// "bot" reaches the client registered under "to". The engine (client "89757")
// answers a partner's "Text" messages scene by scene with timed reply lines.
// Nothing in the app talks to it: at launch it only logs ">>>>> game start".
//
// Threads: the dispatcher's table is guarded (registration runs on the caller's
// thread, routing on the dispatcher's queue); the engine handles input, timed lines
// and scene changes on its own serial queue, so a scene's state has one owner.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"

using ORVMessage = std::map<std::string, std::string>;

class ORVClient;

class ORVClientDelegate {
public:
    virtual ~ORVClientDelegate() = default;
    virtual void clientDidOpen(ORVClient&) {}
    virtual void clientDidReceiveMessage(const ORVMessage&) {}
    virtual void clientDidCloseWithCode(std::int64_t, const std::string&) {}
};

class ORVDispatcher {
public:
    ORVDispatcher();
    static ORVDispatcher& shared();

    void registerClient(const std::shared_ptr<ORVClient>& client, const std::string& userId);
    void unregisterClientWithUserId(const std::string& userId);
    // Routes asynchronously on the dispatcher's queue; anything unroutable is dropped.
    void pushMessage(ORVMessage message);

private:
    std::mutex mutex_;  // guards table_
    std::map<std::string, std::weak_ptr<ORVClient>> table_;
    std::shared_ptr<pf::DispatchQueue> queue_;
};

class ORVClient : public std::enable_shared_from_this<ORVClient> {
public:
    explicit ORVClient(std::string userId, ORVDispatcher& dispatcher = ORVDispatcher::shared())
        : userId_(std::move(userId)), dispatcher_(dispatcher) {}
    const std::string& userId() const { return userId_; }
    ORVClientDelegate* delegate() const { return delegate_; }
    void setDelegate(ORVClientDelegate* delegate) { delegate_ = delegate; }  // not owned
    void open();
    void close();
    void sendMessage(ORVMessage message);

private:
    std::string userId_;
    ORVDispatcher& dispatcher_;
    ORVClientDelegate* delegate_ = nullptr;
};

class ORVEngine;

class ORVSence {
public:
    virtual ~ORVSence() = default;
    virtual void enter(const std::optional<std::string>& text) = 0;
};

// Scenes of two steps: offset 0 on entry, offset 1 for the player's answer.
class ORVTwoStepSence : public ORVSence {
public:
    explicit ORVTwoStepSence(ORVEngine& engine) : engine_(engine) {}
    void enter(const std::optional<std::string>& text) override { offset_ == 0 ? offset0(text) : offset1(text); }
    virtual void offset0(const std::optional<std::string>& text) = 0;
    virtual void offset1(const std::optional<std::string>& text) = 0;
    void nextOffset() { offset_ = (offset_ + 1) % 2; }
    std::int64_t offset() const { return offset_; }

protected:
    // Prints the lines, then (when given) steps on and changes to the scene.
    void printThen(std::vector<std::string> lines, std::optional<std::string> nextSceneKey);
    ORVEngine& engine_;
    std::int64_t offset_ = 0;
};

class ORVCentralCorridor final : public ORVTwoStepSence {
public:
    using ORVTwoStepSence::ORVTwoStepSence;
    void offset0(const std::optional<std::string>& text) override;
    void offset1(const std::optional<std::string>& text) override;
};

class ORVLasterWeaponArmory final : public ORVTwoStepSence {
public:
    using ORVTwoStepSence::ORVTwoStepSence;
    void offset0(const std::optional<std::string>& text) override;
    void offset1(const std::optional<std::string>& text) override;
    std::string rand();
    const std::string& code() const { return code_; }
    std::int64_t guesses() const { return guesses_; }

private:
    std::string code_;
    std::int64_t guesses_ = 0;
};

class ORVTheBridge final : public ORVTwoStepSence {
public:
    using ORVTwoStepSence::ORVTwoStepSence;
    void offset0(const std::optional<std::string>& text) override;
    void offset1(const std::optional<std::string>& text) override;
};

class ORVEscapePod final : public ORVTwoStepSence {
public:
    using ORVTwoStepSence::ORVTwoStepSence;
    void offset0(const std::optional<std::string>& text) override;
    void offset1(const std::optional<std::string>& text) override;
    std::string rand();
    const std::string& goodPod() const { return goodPod_; }

private:
    std::string goodPod_;
};

class ORVDeath final : public ORVSence {
public:
    explicit ORVDeath(ORVEngine& engine) : engine_(engine) {}
    void enter(const std::optional<std::string>& text) override;
    const std::vector<std::string>& quips();

private:
    ORVEngine& engine_;
    std::vector<std::string> quips_;
};

// The scene map: one object per scene for the engine's life, so a scene keeps its state between visits.
class ORVMap {
public:
    ORVMap(ORVEngine& engine, std::string startScene);
    ORVSence* nextScene(const std::string& key) const;
    ORVSence* openingScene() const { return nextScene(startSence); }
    std::string startSence;

private:
    std::map<std::string, std::unique_ptr<ORVSence>> scenes_;
};

class ORVEngine final : public ORVClientDelegate {
public:
    static constexpr const char* kUserId = "89757";
    // Runs a task after a delay in seconds on the engine's queue; tests replace it to read the pacing.
    using Scheduler = std::function<void(double seconds, pf::Task task)>;

    explicit ORVEngine(ORVDispatcher& dispatcher = ORVDispatcher::shared());
    static ORVEngine& shared();

    void play();
    void clientDidReceiveMessage(const ORVMessage& message) override;
    void nextScene(const std::string& key);
    void print(std::vector<std::string> lines, std::function<void()> completed);
    static float delayOfText(const std::string& text);

    void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }
    pf::DispatchQueue& queue() { return *queue_; }
    ORVMap& sceneMap() { return sceneMap_; }
    ORVSence* currentSence() const { return currentSence_; }
    const std::optional<std::string>& targetId() const { return targetId_; }
    // Digits 1..n, uniformly.
    int randomDigit(int n);

private:
    std::shared_ptr<pf::DispatchQueue> queue_;
    ORVMap sceneMap_;
    std::shared_ptr<ORVClient> client_;
    std::optional<std::string> targetId_;  // engine queue only
    ORVSence* currentSence_ = nullptr;     // engine queue only
    Scheduler scheduler_;
    std::mt19937 random_{std::random_device{}()};
};

// Starts the shared engine once, before the app's own start-up.
class ORVGame {
public:
    static void load();
};
