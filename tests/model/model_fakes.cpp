#include "model_fakes.h"

#include "platform/foundation/notification_center.h"

namespace model_test {

EventRecorder::EventRecorder(const std::string& name) {
    token_ = pf::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [this](const pf::Notification& n) { userInfos.push_back(n.userInfo); });
}

EventRecorder::~EventRecorder() {
    pf::NotificationCenter::defaultCenter().removeObserver(token_);
}

}  // namespace model_test
