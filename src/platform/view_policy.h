// view_policy.h — the policy decision that every web view of the shell makes the same way: what a view cannot show
// is never saved, and a navigation goes ahead only when the view's rule allows its URL. Main thread only, inside
// WebKit's "decide-policy" signal. Private to the window shell.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <string>

namespace platform::detail {

// Answers the decision (TRUE: handled here) or leaves it to WebKit (FALSE). A new window is not decided here:
// WebKit asks for one through "create".
gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       const std::function<bool(const std::string& url)>& navigation_allowed);

}  // namespace platform::detail
