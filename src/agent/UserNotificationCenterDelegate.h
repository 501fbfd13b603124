#pragma once
// What the user-notification centre asks and tells its delegate, on the main queue: whether a
// notification is to be shown at all, and that the user clicked one of ours.
#include <string>

namespace telvo::agent {

class UserNotificationCenter;

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    // Asked before each delivery; a notification answered false is not shown.
    virtual bool userNotificationCenterShouldPresentNotification(UserNotificationCenter& center,
                                                                 const std::string& title) = 0;
    virtual void userNotificationCenterDidActivateNotification(UserNotificationCenter& center,
                                                               const std::string& title) = 0;
};

}  // namespace telvo::agent
