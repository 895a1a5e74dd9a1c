#pragma once
// Hands the contacts synchroniser's start and end to a screen through
// callbacks that hold the screen weakly, so a subscription may outlive it.
// Main thread only, like the synchroniser's reports.
#include <functional>
#include <utility>

#include "chat_engine/chat_contacts_synchronizer.h"

namespace chat {

class ChatSynchForwarder : public ChatSynchDelegate {
public:
    ChatSynchForwarder(std::function<void()> start, std::function<void()> end)
        : start_(std::move(start)), end_(std::move(end)) {}
    void synchStart() override {
        if (start_) start_();
    }
    void synchEnd() override {
        if (end_) end_();
    }

private:
    std::function<void()> start_, end_;
};

}  // namespace chat
