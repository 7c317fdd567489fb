#pragma once
// The three e-mail documents, each rendered inside templ::layout::Base.
#include <string>

#include "app/view/email.hpp"

namespace brevalo::templ::emails {

std::string EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& l);
std::string EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& l);
std::string EmailAdminNotificationWrapper(
    const view::EmailLayout<view::EmailAdminNotificationData>& l);

}  // namespace brevalo::templ::emails
