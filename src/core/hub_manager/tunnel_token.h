// Clearing the tunnel token without a factory reset (the tray's "Clear
// Tunnel Token (not full reset)"): once the user confirms, the stack and the
// installed apps are stopped, the token file is deleted from the tunnel
// folder beside the Hub data folder (and from the older place inside it),
// and the marker ".user-cleared-token" tells the Hub that the user did it.
// Nothing else is deleted.
//
// Every step runs whatever the earlier ones gave, and the user learns each
// failure from the result text, one line per failed step. An engine that
// cannot be reached is no failure: the stops then succeed (the Hub counts as
// stopped). A stack on the engine that another data folder made is refused
// by both stops (stack_origin.h), two failed steps; the token is ours and
// still goes. Inside the token step a failure ends the step, so a token that
// could not be deleted is never followed by the marker.
//
// Logs under "tray.reset" in the log of the given data folder; the stops log
// as they always do. The dialogs are the caller's: the result comes back
// through a callback. Callable from any thread; the clearing blocks on
// Docker, so it runs on a runtime worker, never on the event loop.
//
// clear_tunnel_token is this module's own step, declared here only so that its
// tests reach it alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/platform/paths.h"

namespace qz {

// The confirmation dialog (of the warning kind) and the result dialog.
inline constexpr std::string_view CLEAR_TUNNEL_TOKEN_CONFIRM_TITLE = "Clear Tunnel Token?";
inline constexpr std::string_view CLEAR_TUNNEL_TOKEN_CONFIRM_MESSAGE =
    "This stops the Hub and installed apps and removes only the tunnel token.";
inline constexpr std::string_view CLEAR_TUNNEL_TOKEN_OK_LABEL = "Clear Tunnel Token";
inline constexpr std::string_view CLEAR_TUNNEL_TOKEN_CANCEL_LABEL = "Cancel";
inline constexpr std::string_view CLEAR_TUNNEL_TOKEN_RESULT_TITLE = "Clear Tunnel Token";

inline constexpr std::string_view USER_CLEARED_TOKEN_MARKER = ".user-cleared-token";

struct TunnelTokenClearing {
  // Every step succeeded: the result dialog is of the information kind,
  // else of the error kind.
  bool all_succeeded = false;
  // "Stopped the Hub and installed apps, and removed the tunnel token." or
  // "Clear tunnel token stopped partway." with one line per failed step.
  std::string text{};
};

// Stops the stack (the user's stop, so the user-stopped marker is set) and
// the installed apps, removes the token and writes the marker; logs and
// returns the outcome.
TunnelTokenClearing clear_tunnel_token(const HubPaths& paths);

// The confirmation's answer: unless the user chose "Clear Tunnel Token"
// nothing happens at all. Otherwise logs the request and starts the clearing
// on the application's runtime, which hands its outcome to `show_result`.
void confirm_tunnel_token_reset(bool confirmed, const HubPaths& paths,
                                std::function<void(const TunnelTokenClearing&)> show_result);

}  // namespace qz
