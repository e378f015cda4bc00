// view_policy.cpp — see view_policy.h.
#include "platform/view_policy.h"

namespace platform::detail {

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       const std::function<bool(const std::string& url)>& navigation_allowed) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show WebKit would save to the download folder; nothing is ever saved.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (navigation_allowed && !navigation_allowed(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

}  // namespace platform::detail
