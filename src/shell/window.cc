// The window and its web view: building them, the asset scheme, which
// addresses the window may show (navigation policy, new-window requests),
// the frameless window's border resizing and moves, and the window
// functions the application calls. It never reads or answers a page call:
// bridge.cc does, and its window commands call in here.
//
// Threads: everything runs on the loop's thread, except the asset handler
// (a worker thread per request) and the entry points that say they hop onto
// the loop.
#include <algorithm>
#include <cstddef>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/services/private_folder.h"
#include "shell/shell_state.h"

namespace qz::shell::gtk {
namespace {

void cancel_waiting_reload() {
  if (shell->waiting_reload == 0) return;
  g_source_remove(shell->waiting_reload);
  shell->waiting_reload = 0;
}

// Who asked for the window's navigation under way is what the engine said
// when it decided on its address: the navigation's own request does not
// tell the window from a frame, so the decision is found by the address the
// navigation set out for (its main resource, as it starts), or by the one
// its response came from. It stays the same through redirects: a server's
// redirect carries on the move it answers, whose request names nobody where
// the page sends no referrer. A load the shell starts itself says who asked
// for it.
void note_move_start() {
  shell->move_asker = {};
  shell->move_asker_pending = !shell->application_load.has_value();
  // The shell's own loads are plain GETs.
  shell->move_resumable = shell->application_load.has_value();
  shell->move_sent = false;
  if (shell->application_load) shell->move_asker = *shell->application_load;
  shell->application_load.reset();
}

// Until found, the asker stays nobody: the view also reports the address
// it shows again when a move fails, before it says so.
void find_move_asker(const char* uri) {
  if (!shell->move_asker_pending || uri == nullptr) return;
  auto& recent = shell->recent_navigations;
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (it->uri != uri) continue;
    shell->move_asker_pending = false;
    shell->move_asker = it->asker;
    shell->move_resumable = it->resumable;
    // Under way: no longer the engine's to drop unseen.
    if (shell->asked_move && shell->asked_move->uri == it->uri) shell->asked_move.reset();
    recent.erase(std::next(it).base());
    return;
  }
}

// The window's main resource went out: its first request, or the one a
// redirect named (a GET, unless the server kept a POST's method).
void on_main_request_sent(WebKitWebResource* resource, WebKitURIRequest* request, WebKitURIResponse* redirected,
                          gpointer) {
  if (!shell->provisional || webkit_web_view_get_main_resource(shell->view) != resource) return;
  shell->move_sent = true;
  if (redirected == nullptr) return;
  const char* method = webkit_uri_request_get_http_method(request);
  shell->move_resumable = method == nullptr || g_ascii_strcasecmp(method, "GET") == 0;
}

// The window's navigation under way asks for its main resource: its address
// is the one the navigation set out for, before any redirect (the view
// reports its own address only later, the redirect's by then).
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request, gpointer) {
  if (!shell->provisional || webkit_web_view_get_main_resource(view) != resource) return;
  find_move_asker(webkit_uri_request_get_uri(request));
  g_signal_connect(resource, "sent-request", G_CALLBACK(on_main_request_sent), nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Another load (the application's) took the place of a reload that
      // still waited after the page's process ended.
      cancel_waiting_reload();
      shell->provisional = true;
      note_move_start();
      break;
    case WEBKIT_LOAD_REDIRECTED:
      shell->provisional = true;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      const char* uri = webkit_web_view_get_uri(view);
      shell->committed_url = uri != nullptr ? uri : "";
      shell->provisional = false;
      shell->listening.clear();
      shell->other_site_framed = false;
      shell->document_requests.clear();
      shell->asked_move.reset();
      if (shell->config.on_load_committed) shell->config.on_load_committed(shell->committed_url);
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      shell->provisional = false;
      if (shell->config.on_load_finished) shell->config.on_load_finished(shell->committed_url);
      break;
  }
}

// "scheme://host:port" of an address; empty when it has none.
std::string origin_of(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return {};
  const char* host = g_uri_get_host(parsed);
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://" + (host != nullptr ? host : "") + ":" +
                       std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

// A same-document navigation (history API, fragment) changes the address
// without a load, and never the origin. The view also reports a load's
// address before the load has even started (one the application or a
// history gesture asked for): that one is taken only at its commit.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (shell->provisional) find_move_asker(uri);
  if (shell->provisional || uri == nullptr || shell->committed_url.empty()) return;
  if (origin_of(uri) == origin_of(shell->committed_url)) shell->committed_url = uri;
}

// A press lets a refused address reach the browser for this long: the
// page's own work between the click and its move (a native call, a timer, a
// redirect) fits well inside it. The engine's own gesture flag does not
// last across such work, and lasts long enough for a frame's timers to
// inherit it.
constexpr gint64 PRESS_OPENS_FOR_US = 10 * G_USEC_PER_SEC;

// Scripts cannot make these: only the user presses a button or a key on the
// view. The view does not say which frame it lands in; who may use it is
// decided where a request names who asked (judge()).
gboolean on_user_press(GtkWidget*, GdkEvent* event, gpointer) {
  // A double click's extra event is no press of its own.
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS) {
    shell->pressed_at = g_get_monotonic_time();
  }
  return FALSE;
}

// A press's clock stands still while the bridge holds a call of its back,
// for this long at most: a call that is never answered (its page went)
// must not keep the press fresh for good.
constexpr gint64 PRESS_HELD_AT_MOST = 120 * G_USEC_PER_SEC;

// How long ago `press` was made, less the time the bridge held its calls.
gint64 press_age(gint64 press) {
  const gint64 now = g_get_monotonic_time();
  const auto held = shell->held_presses.find(press);
  if (held == shell->held_presses.end()) return now - press;
  gint64 held_for = held->second.held_for + (held->second.calls > 0 ? now - held->second.held_since : 0);
  return now - press - std::min(held_for, PRESS_HELD_AT_MOST);
}

// Whether `press` was made within the last PRESS_OPENS_FOR_US (the time
// the bridge held its calls back not counted), whether or not it has opened
// something.
bool recent_press(const std::optional<gint64>& press) { return press && press_age(*press) <= PRESS_OPENS_FOR_US; }

// Whether `press` was made within the last PRESS_OPENS_FOR_US and has
// opened nothing yet.
bool fresh_press(const std::optional<gint64>& press) {
  const auto& spent = shell->spent_presses;
  return recent_press(press) && std::find(spent.begin(), spent.end(), *press) == spent.end();
}

// The presses that opened something, for fresh_press(): the few newest
// are enough, an older one is no longer recent.
constexpr std::size_t SPENT_PRESSES = 8;

// `press` has opened an address: it opens no other.
void spend_press(const std::optional<gint64>& press) {
  if (!press || !fresh_press(press)) return;
  auto& spent = shell->spent_presses;
  if (spent.size() >= SPENT_PRESSES) spent.pop_front();
  spent.push_back(*press);
}

// The presses held, for press_age(): the few newest are enough.
constexpr std::size_t HELD_PRESSES = 16;

}  // namespace

std::optional<gint64> hold_recent_press() {
  if (!recent_press(shell->pressed_at)) return std::nullopt;
  const gint64 press = *shell->pressed_at;
  auto& held = shell->held_presses;
  // Room for it: the oldest press that no held call keeps goes.
  for (auto it = held.begin(); held.size() >= HELD_PRESSES && it != held.end();)
    it = it->second.calls == 0 && it->first != press ? held.erase(it) : std::next(it);
  if (held.size() >= HELD_PRESSES && !held.contains(press)) return std::nullopt;
  Shell::HeldPress& entry = held[press];
  if (entry.calls++ == 0) entry.held_since = g_get_monotonic_time();
  return press;
}

void unhold_press(gint64 press) {
  const auto found = shell->held_presses.find(press);
  if (found == shell->held_presses.end() || found->second.calls == 0) return;
  if (--found->second.calls == 0) found->second.held_for += g_get_monotonic_time() - found->second.held_since;
}

namespace {

// Who sent a request, by its referrer.
enum class Sender {
  window_document,  // the window's own document
  other_site,       // a document of another origin: a frame of another site
  unknown,          // no referrer: nobody in particular
};

// The window's own document sends its origin as the referrer (or its
// address, or none, as its policy says). A frame of another site cannot
// send that: the engine gives its requests the frame's own address or
// origin as the referrer, or none at all.
Sender sender_of(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer = headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (referrer == nullptr || *referrer == '\0') return Sender::unknown;
  const std::string origin = origin_of(referrer);
  // An address without a host (an opaque origin's) is nobody's document.
  if (origin.empty() || origin.find("://:") != std::string::npos) return Sender::unknown;
  return !shell->committed_url.empty() && origin == origin_of(shell->committed_url) ? Sender::window_document
                                                                                    : Sender::other_site;
}

Shell::Asker asker_of(WebKitNavigationAction* action) {
  const Sender sender = sender_of(webkit_navigation_action_get_request(action));
  return {.own_document = sender == Sender::window_document,
          .other_site = sender == Sender::other_site,
          .own_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
          .press = shell->pressed_at};
}

// An address without its query and fragment.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// What the window's document told of a request of its own for `uri` that
// no request has matched yet; one that did is the document's own, whatever
// referrer it sent. The notice is taken: it vouches for one request only.
std::optional<Shell::DocumentRequest> took_document_request(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  auto& requests = shell->document_requests;
  const std::string_view target = uri;
  const auto found = std::find_if(requests.begin(), requests.end(), [&](const Shell::DocumentRequest& told) {
    return told.url == target || (told.any_query && without_query(told.url) == without_query(target));
  });
  if (found == requests.end()) return std::nullopt;
  Shell::DocumentRequest told = std::move(*found);
  requests.erase(found);
  return told;
}

// The document's own: what it told of, whoever the referrer names.
void claim_for_document(Shell::Asker& asker) {
  asker.own_document = true;
  asker.other_site = false;
}

// The navigations decided on lately, for find_move_asker(): a frame's
// navigations come between the window's decision and its start, a few at
// a time.
constexpr std::size_t RECENT_NAVIGATIONS = 16;

Shell::Asker note_navigation(WebKitNavigationAction* action, const char* uri) {
  Shell::Asker asker = asker_of(action);
  if (uri == nullptr) return asker;
  const std::optional<Shell::DocumentRequest> told = took_document_request(uri);
  if (told) claim_for_document(asker);
  const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
  const bool resumable = method == nullptr || g_ascii_strcasecmp(method, "GET") == 0;
  // The document's own move of the window, decided on: until it starts,
  // the engine drops it unseen for any other move (see the asked move).
  if (told && told->move)
    shell->asked_move = Shell::AskedMove{.uri = uri, .asker = asker, .resumable = resumable, .post = !resumable};
  auto& recent = shell->recent_navigations;
  if (recent.size() >= RECENT_NAVIGATIONS) recent.pop_front();
  recent.push_back({.uri = uri, .asker = asker, .resumable = resumable});
  return asker;
}

// What becomes of a refused address, by who asked for it. The press is the
// window's document's: a frame of another site in it gets it only for a
// request the engine says a gesture in that frame started (a click into
// it, and the frame's timers that follow the click for a moment). Without
// that, a frame's timer that asks again and again would take every click
// and key the user makes elsewhere in the page, the one meant for the
// page's own request included. The press is the last one made before the
// engine decided on the request: a request judged later (its answer came
// after the user's next click) keeps its own, and leaves the next one to
// the request it started.
RefusedNavigation judge(const Shell::Asker& asker) {
  if (fresh_press(asker.press) && (asker.own_document || asker.own_gesture)) return RefusedNavigation::open;
  if (!recent_press(asker.press)) return RefusedNavigation::report;
  if (!asker.own_document && !asker.own_gesture)
    return asker.other_site ? RefusedNavigation::report_elsewhere : RefusedNavigation::report_unclaimed;
  return RefusedNavigation::report_spent;
}

// What becomes of `uri`, refused as the window's next document by the
// navigation under way.
RefusedNavigation move_refusal(const char* uri) {
  find_move_asker(uri);
  if (!shell->other_site_framed) return RefusedNavigation::open;
  return judge(shell->move_asker);
}

// Whether the navigation under way (its asker found: move_refusal) moves
// the window for nobody: the page holds a frame of another site, and
// neither the window's document asked nor a gesture in the document that
// asked started it. Such a move never happens, to any address: a frame's
// script would otherwise replace the Hub's page with whatever it likes of
// what the rule admits.
bool unasked_move() {
  const Shell::Asker& asker = shell->move_asker;
  return shell->other_site_framed && !asker.own_document && !asker.own_gesture;
}

// Holds back the unasked move to `uri`, which the rule admits, and says so.
void hold_unasked_move(const char* uri) {
  if (shell->config.on_unasked_move)
    shell->config.on_unasked_move(shell->committed_url, uri != nullptr ? uri : "",
                                  shell->move_asker.other_site ? UnaskedMove::by_other_site : UnaskedMove::by_anyone);
}

// Whether the application's rule refuses `uri` as the window's next
// document; a refused address is then the rule's to open elsewhere or to
// report, as `refused` says.
bool refused_by_rule(const char* uri, RefusedNavigation refused, const Shell::Asker& asker) {
  if (uri == nullptr || !shell->config.allow_navigation) return false;
  if (shell->config.allow_navigation(shell->committed_url, uri, refused)) return false;
  // One press opens one address: a frame's timers that follow the user's
  // click into it must not open more.
  if (refused == RefusedNavigation::open) spend_press(asker.press);
  return true;
}

// A load the shell starts in the window, for `asker`.
void load_in_window(const char* uri, const Shell::Asker& asker) {
  // The view reports the address before the load commits.
  shell->provisional = true;
  shell->application_load = asker;
  webkit_web_view_load_uri(shell->view, uri);
}

// The engine keeps one move of the window at a time: a frame of another
// site that moves the window stops the user's move under way before the
// engine asks about the frame's, and the end of the frame's move (refused)
// drops a move the engine was about to start; either ends unseen. A
// frame's timer would so keep the Hub's page from ever opening what its
// user clicked for. A move the user asked for that may end so is
// remembered (asked_move) from its decision until it is under way, and
// again when it is stopped before it was judged: when the navigation the
// engine asks about next, with nothing of the window's under way, is
// nobody's in particular, that one is dropped and the user's move starts
// again in its place, where its request never went out (after a redirect,
// the GET the redirect named: a form's POST redirected to its answer page
// is not sent again). A move whose request went out may have done its work
// on the server already (a one-time link, a sign-out), and a form's POST
// carries a body the shell does not hold: neither is sent again, and the
// log says so, once for each.
void note_interruption(const char* uri) {
  find_move_asker(uri);
  const Shell::Asker& asker = shell->move_asker;
  if (uri != nullptr && shell->other_site_framed && (asker.own_document || asker.own_gesture))
    shell->asked_move = Shell::AskedMove{.uri = uri,
                                         .asker = asker,
                                         .resumable = shell->move_resumable && !shell->move_sent,
                                         .post = !shell->move_resumable};
}

// Says that the user's move `move`, stopped for a frame's, is not started
// again.
void tell_move_not_started_again(const Shell::AskedMove& move) {
  if (!shell->config.log) return;
  // Without its query: a query may carry a token.
  const std::string shown(without_query(move.uri));
  shell->config.log(move.post ? "A move of the window to " + shown +
                                    " (a form's submission) was stopped by a frame's move; a submission is never sent "
                                    "again, and the window stays on its page."
                              : "A move of the window to " + shown +
                                    " was stopped by a frame's move after its request went out; the shell cannot tell "
                                    "whether the server acted on it, so it is not sent again, and the window stays on "
                                    "its page.");
}

// The user's move to start again in place of the navigation to `uri` just
// decided on (by `asker`), which is then dropped.
std::optional<Shell::AskedMove> interrupted_by(const char* uri, const Shell::Asker& asker) {
  if (!shell->asked_move) return std::nullopt;
  // A move of the user's own, or the application's, is no interruption:
  // the later one takes the window, as in any browser, and the one it
  // replaces is not started again.
  if (asker.own_document || asker.own_gesture || shell->application_load) {
    if (uri == nullptr || shell->asked_move->uri != uri) shell->asked_move.reset();
    return std::nullopt;
  }
  if (shell->provisional || !shell->other_site_framed) return std::nullopt;
  std::optional<Shell::AskedMove> move = std::move(shell->asked_move);
  shell->asked_move.reset();
  if (move->resumable) return move;
  tell_move_not_started_again(*move);
  return std::nullopt;
}

// A frame's document arrived: one the rule would not let be the window's is
// another site's, and from then on refused addresses need the user's press.
void note_frame(const char* uri) {
  if (uri != nullptr && shell->config.allow_navigation &&
      !shell->config.allow_navigation(shell->committed_url, uri, RefusedNavigation::verdict_only))
    shell->other_site_framed = true;
}

// The application has one window: a request for another (a link with a
// target of its own, window.open) is a navigation of this one under the same
// rule. Admitted, it loads here; refused, the rule opens it elsewhere. Only
// web addresses and the shell's own pages load: a blank or script address
// has nothing to show, and a file is never a page of ours.
//
// The engine would drop a script's request unless it came straight from the
// click (its own gesture flag ends at the page's first await, a native call
// say), so it lets every request through and the press decides here, as for
// the window's moves (judge()): a request that may have the press opens its
// address elsewhere, and spends the press; any other request is judged with
// the rule's report for what it would refuse, and opens nothing. Without a
// frame of another site, every document of the page is the application's.
void open_new_window_request(const char* uri, Shell::Asker asker) {
  const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
  if (scheme == nullptr) return;
  const std::string name = scheme;  // lower case, owned by GLib
  if (name != "http" && name != "https" && name != shell->config.asset_scheme) return;
  // Taken in any case: a notice left over would vouch for a frame's request
  // of the same address later.
  const bool told = took_document_request(uri).has_value();
  if (!shell->other_site_framed || told) claim_for_document(asker);
  const RefusedNavigation refused = judge(asker);
  if (refused == RefusedNavigation::open) {
    const bool opened_elsewhere = refused_by_rule(uri, refused, asker);
    spend_press(asker.press);
    if (opened_elsewhere) return;
  } else if (shell->config.allow_navigation && !shell->config.allow_navigation(shell->committed_url, uri, refused)) {
    return;
  }
  load_in_window(uri, asker);
}

// Whether the navigation about to begin is a move of the window that a
// frame of another site asked for without a gesture of its own: refused
// here, before it begins, since a move let through this far stops every
// load of the page's own (its fetches fail, its move under way is cut) even
// when its response is refused later. The engine does not say here which
// frame a navigation is for, nor which frame asked: only the referrer tells
// the frame's site, and only the address tells the window's move from the
// frame's own. A frame of another site has no business loading the Hub's
// own pages into itself, so its request for an address the rule admits as
// the window's is taken for a move of the window; its other navigations
// (its own pages, its frames) are judged at their response as before. A
// request that names nobody (a page that sends no referrer) may be the
// Hub's own frame: it too is judged at its response. So is a server's
// redirect (it carries on a navigation already let through) and a move
// through the history or a reload (the window's own, or the frame's).
bool unasked_move_at_its_start(WebKitNavigationAction* action, const char* uri, const Shell::Asker& asker) {
  if (uri == nullptr || !shell->other_site_framed || !asker.other_site || asker.own_document || asker.own_gesture ||
      shell->application_load || webkit_navigation_action_is_redirect(action) || !shell->config.allow_navigation)
    return false;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return false;
    default:
      break;
  }
  return shell->config.allow_navigation(shell->committed_url, uri, RefusedNavigation::verdict_only);
}

// A navigation refused before it began is no asker's record: the window's
// next move to the same address is found by its own decision.
void forget_navigation(const char* uri) {
  auto& recent = shell->recent_navigations;
  if (!recent.empty() && recent.back().uri == uri) recent.pop_back();
}

// Navigations are judged where the engine says which frame they are for: a
// navigation's own request does not tell the window from a frame inside the
// page (a frame's first load and a script moving the window look alike), its
// response does. A frame may load what it likes: the bridge lives in the
// window's document only, and a frame replaces nothing. A file dropped onto
// the window would replace the page with it, and no file is a page of ours:
// that one is refused at once. Only documents get a response decision, so a
// response that is not the window's is a frame's document.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* target = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      note_frame(target);
      return FALSE;
    }
    const RefusedNavigation refused = move_refusal(target);
    if (!refused_by_rule(target, refused, shell->move_asker)) {
      if (!unasked_move()) return FALSE;
      hold_unasked_move(target);
    }
    webkit_policy_decision_ignore(decision);
    shell->provisional = false;
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Decided here, so the view never asks for the window ("create"): the
    // request reaches the rule once.
    open_new_window_request(uri, asker_of(action));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const Shell::Asker asker = note_navigation(action, uri);
  // A server's redirect of the window's move under way: the request it
  // names has not gone out yet (sent-request says when it does).
  if (shell->provisional && webkit_navigation_action_is_redirect(action)) shell->move_sent = false;
  if (uri != nullptr && g_str_has_prefix(uri, "file:")) {
    webkit_policy_decision_ignore(decision);
    // No load follows; the shown document stays the committed one.
    shell->provisional = false;
    shell->asked_move.reset();
    return TRUE;
  }
  if (const std::optional<Shell::AskedMove> move = interrupted_by(uri, asker)) {
    webkit_policy_decision_ignore(decision);
    load_in_window(move->uri.c_str(), move->asker);
    return TRUE;
  }
  if (unasked_move_at_its_start(action, uri, asker)) {
    forget_navigation(uri);
    webkit_policy_decision_ignore(decision);
    if (shell->config.on_unasked_move)
      shell->config.on_unasked_move(shell->committed_url, uri, UnaskedMove::by_other_site);
    return TRUE;
  }
  return FALSE;
}

// A window's load that failed before any response was judged (an address
// that does not answer). Refused, it goes to the rule's opener and the page
// stays as it was, with no error page in its place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
  // Stopped before its answer was judged: the engine keeps one move of the
  // window at a time, and stops the one under way for the next (the user's
  // next click, a frame's move) before it asks about that one. A move to an
  // address the rule refuses is judged now, as its answer would have been:
  // its request went out already, and the browser asks for it once more,
  // as it would have. A move the rule admits may start again (see
  // note_interruption).
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    // Nothing of the window's is under way any more, unless the shell's own
    // load took its place.
    if (!shell->application_load) shell->provisional = false;
    if (refused_by_rule(failing_uri, move_refusal(failing_uri), shell->move_asker)) return FALSE;
    note_interruption(failing_uri);
    return FALSE;
  }
  // So ends a response the shell refused, nothing left under way; and so
  // ends one it let through that the engine then stopped for a frame's
  // move, its document on the way: that one is cut short as by a cancel.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    if (shell->provisional) {
      if (!shell->application_load) shell->provisional = false;
      note_interruption(failing_uri);
    }
    return FALSE;
  }
  // Held back, it shows no error page in the page's place either.
  const RefusedNavigation refused = move_refusal(failing_uri);
  if (!refused_by_rule(failing_uri, refused, shell->move_asker)) {
    if (!unasked_move()) return FALSE;
    hold_unasked_move(failing_uri);
  }
  shell->provisional = false;
  return TRUE;
}

// A page asked for a window of its own (window.open). The engine only asks
// when the page's script opened it; a link with a target is decided above.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), asker_of(action));
  return nullptr;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the shell ended it";
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  // A signal from outside (kill, the kernel's out-of-memory killer) is a
  // crash to the engine too.
  return "it crashed or was killed";
}

void load_again(const std::string& url) { load_in_window(url.c_str(), {.own_document = true}); }

// The page's process is gone: the view would keep the last picture and
// answer nothing, however often it is hidden and shown. The page it showed
// loads again in a new process, paced (see reload_pacing.h) so that a page
// that ends its process at every load cannot loop fast.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  const std::string url = shell->committed_url.empty() ? shell->config.start_url : shell->committed_url;
  const PlannedReload planned = plan_reload(shell->reload_pacing, ReloadClock::now());
  shell->reload_pacing = planned.next;
  if (shell->config.on_page_process_ended)
    shell->config.on_page_process_ended(
        PageProcessEnd{.reason = termination_reason(reason), .url = url, .reload_after = planned.pause});
  cancel_waiting_reload();
  if (planned.pause.count() == 0) {
    load_again(url);
    return;
  }
  shell->waiting_reload = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(planned.pause.count()),
      [](gpointer data) -> gboolean {
        shell->waiting_reload = 0;
        load_again(*static_cast<std::string*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::string(url), [](gpointer data) { delete static_cast<std::string*>(data); });
}

struct SchemeJob {
  WebKitURISchemeRequest* request;
  AssetReply reply;
};

void finish_scheme(SchemeJob* job) {
  GBytes* bytes = g_bytes_new(job->reply.body.data(), job->reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(job->reply.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(job->reply.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : job->reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(job->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(job->request);
  delete job;
}

// Requests are answered off the loop's thread: the asset callback may be
// slow, and the window must keep painting meanwhile.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto* job = new SchemeJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}};
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  const char* host = parsed != nullptr ? g_uri_get_host(parsed) : nullptr;
  if (host == nullptr || g_ascii_strcasecmp(host, "localhost") != 0 || !shell->config.serve_asset) {
    if (parsed != nullptr) g_uri_unref(parsed);
    job->reply = {404, {{"Content-Type", "text/plain"}}, "not found"};
    finish_scheme(job);
    return;
  }
  std::string path = g_uri_get_path(parsed);
  if (const char* query = g_uri_get_query(parsed)) path += std::string("?") + query;
  g_uri_unref(parsed);
  AssetHandler serve = shell->config.serve_asset;
  std::thread([job, serve, path] {
    job->reply = serve(path);
    on_loop([job] { finish_scheme(job); });
  }).detach();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  request_close();
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  shell->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  shell->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// The window has no frame: presses near its border resize it, other
// primary presses are remembered for a move the page may ask for.
constexpr int RESIZE_BORDER = 5;

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  shell->press = {event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  if (shell->maximized) return FALSE;
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const bool left = event->x < RESIZE_BORDER, right = event->x >= w - RESIZE_BORDER;
  const bool top = event->y < RESIZE_BORDER, bottom = event->y >= h - RESIZE_BORDER;
  GdkWindowEdge edge;
  if (top && left)
    edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (top && right)
    edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (bottom && left)
    edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (bottom && right)
    edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top)
    edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom)
    edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left)
    edge = GDK_WINDOW_EDGE_WEST;
  else if (right)
    edge = GDK_WINDOW_EDGE_EAST;
  else
    return FALSE;
  gtk_window_begin_resize_drag(shell->window, edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// How the view draws a document. The start page draws without accelerated
// compositing: where no GPU is at hand (a virtual machine, a remote desktop)
// the compositor draws every frame of the whole window on the processor, so
// one turning spinner cost more than a core, where drawn without it the
// spinner repaints its own few pixels. Every other page, the Hub's above
// all, keeps the view's own policy. A document takes the policy the view
// has when the engine decides on its navigation (a later change reaches
// only the next document), so it is set from each navigation's address
// before the navigation policy answers; the same view comes back to the
// start page when the Hub goes away. A frame's navigation is decided here
// too: it sets only what the window's next document takes, and that one
// sets it again for itself.
WebKitHardwareAccelerationPolicy view_drawing = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;

void set_drawing_for(WebKitWebView* view, const char* uri) {
  const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
  const bool start_page = scheme != nullptr && shell->config.asset_scheme == scheme;
  const WebKitHardwareAccelerationPolicy wanted = start_page ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : view_drawing;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) != wanted)
    webkit_settings_set_hardware_acceleration_policy(settings, wanted);
}

gboolean drawing_for_navigation(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    set_drawing_for(view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }
  return FALSE;
}

WebKitWebView* make_view() {
  const ShellConfig& config = shell->config;
  const std::string data = config.website_data_dir.string();
  const std::string cache = (config.website_data_dir / "cache").string();
  // Pages keep tokens in their cookies and stores. The web view creates its
  // folder 0755 when it first writes, so the folder is made private before
  // the view exists; a failure leaves it as the web view makes it, and the
  // user hears why.
  if (Status made = make_private_folder(config.website_data_dir); !made.ok() && config.log)
    config.log("The window's data folder is not the user's alone: " + made.error());
  // Set explicitly: the web view's default location is a folder named after
  // the program, shared with anything else of that name.
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(context, config.asset_scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config.asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.asset_scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_bridge_scripts(content);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Every request for a window reaches open_new_window_request(), which
  // asks for the user's press itself.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  view_drawing = webkit_settings_get_hardware_acceleration_policy(settings);
  set_drawing_for(view, config.start_url.c_str());
  const auto* rgb = config.window.background_rgb;
  GdkRGBA background = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
  // Before the navigation policy, which may answer at once.
  g_signal_connect(view, "decide-policy", G_CALLBACK(drawing_for_navigation), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // Before on_press, which may stop the event at the border.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_user_press), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_user_press), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  return view;
}

void set_window_icon(GtkWindow* window, const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) != FALSE;
  if (gdk_pixbuf_loader_close(loader, nullptr) != FALSE && written) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The default too, so that the application's dialogs carry it.
      gtk_window_set_default_icon(icon);
      gtk_window_set_icon(window, icon);
    }
  }
  g_object_unref(loader);
}

WindowState read_window_state() {
  WindowState state;
  if (shell == nullptr) return state;
  GtkWindow* w = shell->window;
  const char* title = gtk_window_get_title(w);
  state.title = title != nullptr ? title : "";
  gtk_window_get_size(w, &state.width, &state.height);
  gtk_window_get_position(w, &state.x, &state.y);
  state.decorated = gtk_window_get_decorated(w);
  state.maximized = shell->maximized;
  state.minimized = shell->minimized;
  state.visible = gtk_widget_is_visible(GTK_WIDGET(w));
  state.url = shell->committed_url;
  return state;
}

}  // namespace

// A page that asks without end is remembered for its last few requests.
constexpr std::size_t DOCUMENT_REQUESTS = 16;

void note_document_request(Shell::DocumentRequest request) {
  auto& requests = shell->document_requests;
  if (requests.size() >= DOCUMENT_REQUESTS) requests.pop_front();
  requests.push_back(std::move(request));
}

void toggle_maximize() {
  if (shell->maximized)
    gtk_window_unmaximize(shell->window);
  else
    gtk_window_maximize(shell->window);
}

void request_close() {
  if (shell->config.on_close_requested)
    shell->config.on_close_requested();
  else
    gtk_widget_hide(GTK_WIDGET(shell->window));
}

void make_window() {
  const WindowSettings& settings = shell->config.window;
  shell->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = shell->window;
  gtk_window_set_title(w, settings.title.c_str());
  gtk_window_set_default_size(w, settings.width, settings.height);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry limits{};
    limits.min_width = settings.min_width;
    limits.min_height = settings.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  set_window_icon(w, settings.icon_png);
  // No native frame: the page draws its own title bar (its drag regions
  // move the window) and the shell resizes from the border.
  gtk_window_set_decorated(w, FALSE);

  char css[64];
  const auto* rgb = settings.background_rgb;
  g_snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", rgb[0], rgb[1], rgb[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  shell->view = make_view();
  enable_bridge_features(shell->view);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(shell->view));
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  webkit_web_view_load_uri(shell->view, shell->config.start_url.c_str());
  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_window_present(w);
}

void show_window_impl() {
  on_loop([] {
    if (shell != nullptr) gtk_window_present(shell->window);
  });
}

void hide_window_impl() {
  on_loop([] {
    if (shell != nullptr) gtk_widget_hide(GTK_WIDGET(shell->window));
  });
}

void navigate_impl(const std::string& url) {
  on_loop([url] {
    if (shell == nullptr) return;
    // The application's own: the view reports the new address at once; the
    // page shown is still the old one until the load commits.
    load_in_window(url.c_str(), {.own_document = true});
  });
}

void eval_in_page_impl(const std::string& body, std::function<void(bool, std::string)> done) {
  if (shell == nullptr) {
    done(false, "the window shell is not running");
    return;
  }
  auto* heap = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      shell->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> callback(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr ? error->message : "evaluation failed";
          g_clear_error(&error);
          (*callback)(false, text);
          return;
        }
        char* text = jsc_value_to_json(value, 0);
        std::string out = text != nullptr ? text : "null";
        g_free(text);
        g_object_unref(value);
        (*callback)(true, out);
      },
      heap);
}

std::vector<std::pair<std::string, long>> window_colours_impl() {
  std::vector<std::pair<std::string, long>> colours;
  GdkWindow* surface = shell != nullptr ? gtk_widget_get_window(GTK_WIDGET(shell->window)) : nullptr;
  if (surface == nullptr || !gdk_window_is_viewable(surface)) return colours;
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
  if (pixels == nullptr) return colours;
  std::map<std::string, long> counts;
  const int channels = gdk_pixbuf_get_n_channels(pixels), stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
      const guchar* p = data + y * stride + x * channels;
      char text[8];
      g_snprintf(text, sizeof text, "%02x%02x%02x", p[0], p[1], p[2]);
      ++counts[text];
    }
  g_object_unref(pixels);
  colours.assign(counts.begin(), counts.end());
  return colours;
}

WindowState window_state_impl() {
  if (shell == nullptr || g_main_context_is_owner(g_main_context_default())) return read_window_state();
  // Another thread (a second launch's) waits for the loop to read it.
  auto read = std::make_shared<std::promise<WindowState>>();
  std::future<WindowState> state = read->get_future();
  on_loop([read] { read->set_value(read_window_state()); });
  return state.get();
}

void resize_window_impl(int width, int height) {
  on_loop([width, height] {
    // GTK refuses sizes below one pixel; the minimum size still applies.
    if (shell != nullptr) gtk_window_resize(shell->window, std::max(width, 1), std::max(height, 1));
  });
}

void move_window_impl(int x, int y) {
  on_loop([x, y] {
    if (shell != nullptr) gtk_window_move(shell->window, x, y);
  });
}

}  // namespace qz::shell::gtk
