// The scripts the shell places into the top frame of every page, and the
// names pages see. Each name is defined here once; README.md lists them for
// the pages that use the bridge.
//
// Two worlds: the page's own world gets the bridge object and the OS
// object; a private world holds the relay, the only script that can reach
// the native message handler, and the drag-region watcher. The two talk
// through DOM events on the document whose details are JSON texts (texts
// cross between worlds unchanged). Page script cannot replace the relay, and
// frames other than the top one get neither script.
//
// A call travels as one text: a small head `{"id":N,"cmd":"name"}`, a line
// feed, then the arguments' JSON exactly as the page's script wrote it. JSON
// text never holds a raw line feed, so the first one ends the head: the
// shell reads the head alone and hands the arguments on unread, however
// large (a download's bytes). A reply is the text `{"id":N,"ok":…,"value"
// or "error":…}` with the command's JSON as it was written; only the page's
// world parses it, so members keep their order. A head with `"notice"` in
// place of `"cmd"` tells the shell something of the document's own (a
// request it made: `{"url":…}`, with `"anyQuery":true` for a form's,
// `"move":true` for a move of the window) and is answered with null; no
// command runs.
#pragma once

namespace qz::shell {

// Globals of the page's world.
inline constexpr const char* BRIDGE_GLOBAL = "quorvelBridge";  // { invoke, listen, unlisten }
inline constexpr const char* OS_GLOBAL = "quorvelOs";          // { os_type }
// The attribute that makes an element a window handle.
inline constexpr const char* DRAG_ATTRIBUTE = "data-quorvel-drag-region";

// The private world and its message handler.
inline constexpr const char* RELAY_WORLD = "quorvel-bridge-relay";
inline constexpr const char* RELAY_HANDLER = "quorvelRelay";
// The relay's function (in the private world) that hands an event to the
// page's listeners.
inline constexpr const char* RELAY_DELIVER = "__quorvelDeliver";

// The page world's script. Placeholders: @BRIDGE@, @OS@, @OS_TYPE@.
inline constexpr const char* PAGE_SCRIPT = R"JS((() => {
  const CALL = 'quorvel-bridge:call', REPLY = 'quorvel-bridge:reply', EVENT = 'quorvel-bridge:event';
  const REQUEST = 'quorvel-bridge:request', FORM = 'quorvel-bridge:form', MOVE = 'quorvel-bridge:move';
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const parse = (text) => { try { return JSON.parse(text); } catch (_) { return null; } };
  document.addEventListener(REPLY, (e) => {
    const m = typeof e.detail === 'string' ? parse(e.detail) : null;
    const p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  document.addEventListener(EVENT, (e) => {
    const m = typeof e.detail === 'string' ? parse(e.detail) : null;
    if (!m) return;
    for (const [id, l] of listeners) {
      if (l.event !== m.event) continue;
      try { l.handler({ event: m.event, id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  // Rejects with the command's error value itself (a text for the
  // application's commands), never wrapped in an Error.
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    let detail;
    try {
      // A value JSON cannot write (a function) counts as no arguments.
      const text = args === undefined ? '{}' : JSON.stringify(args);
      detail = JSON.stringify({ id, cmd: String(cmd) }) + '\n' + (text === undefined ? '{}' : text);
    } catch (err) {
      reject(String(err && err.message || err));
      return;
    }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent(CALL, { detail }));
  });
  // Resolves to the listener's id, for unlisten.
  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'listen needs a function';
    const id = next++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: id });
    } catch (err) {
      listeners.delete(id);
      throw err;
    }
    return id;
  };
  const unlisten = async (event, id) => {
    if (!listeners.delete(id)) return;
    await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  };
  // The document's own requests are told to the shell as they are made,
  // whatever referrer the page sends: the user's press counts for them, and
  // a frame of another site inside the page can make none of them. Each
  // notice vouches for one request of its address (a form's with any query:
  // its fields make the query).
  const Url = URL, Notice = CustomEvent, Form = HTMLFormElement, dispatch = EventTarget.prototype.dispatchEvent;
  const attribute = Element.prototype.getAttribute;
  const tell = (type, url) => {
    try {
      dispatch.call(document, new Notice(type, { detail: new Url(String(url), document.baseURI).href }));
    } catch (_) {}
  };
  // A target that is the window itself: its move is told as a navigation
  // (below), where it really starts. For window.open an empty or missing
  // target is a new window; for a form, this one.
  const inWindow = (target) => /^(_self|_top|_parent)$/i.test(target);
  const open = window.open;
  window.open = function (url, ...rest) {
    if (url !== undefined && url !== '' && !(rest.length > 0 && rest[0] !== undefined && inWindow(String(rest[0]))))
      tell(REQUEST, url);
    return open.call(this, url, ...rest);
  };
  // The document's own moves of the window (location.href = …, assign,
  // replace, reload, its links and forms): the engine fires its navigate
  // event for those, and none for a move that a frame of another site
  // starts. Moves through the history are left out: a frame's own history
  // moves the window too.
  const navigation = window.navigation;
  if (navigation && typeof navigation.addEventListener === 'function') {
    navigation.addEventListener('navigate', (e) => {
      if (e.navigationType === 'traverse' || e.downloadRequest || (e.destination && e.destination.sameDocument)) return;
      tell(MOVE, e.destination.url);
    });
  }
  // A form the document submits to another window: its submit event unless
  // a listener of the form's own prevented it, and form.submit(), which has
  // none. Attributes are read through the prototype: a field named
  // "action" or "target" shadows the form's own properties.
  const formTarget = (form, submitter) => {
    const base = document.querySelector('base[target]');
    return (submitter && attribute.call(submitter, 'formtarget')) || attribute.call(form, 'target') ||
           (base && attribute.call(base, 'target')) || '';
  };
  const submitted = (form, submitter) => {
    const target = formTarget(form, submitter);
    if (target === '' || inWindow(target)) return;
    tell(FORM, (submitter && attribute.call(submitter, 'formaction')) || attribute.call(form, 'action') || document.URL);
  };
  addEventListener('submit', (e) => {
    if (!e.defaultPrevented && e.target instanceof Form) submitted(e.target, e.submitter || null);
  });
  const submit = Form.prototype.submit;
  Form.prototype.submit = function () {
    if (this instanceof Form) submitted(this, null);
    return submit.call(this);
  };
  const fixed = (value) => ({ value: Object.freeze(value), writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '@BRIDGE@', fixed({ invoke, listen, unlisten }));
  Object.defineProperty(window, '@OS@', fixed({ os_type: '@OS_TYPE@' }));
})();)JS";

// The private world's script. Placeholders: @HANDLER@, @DELIVER@, @DRAG@, @LABEL@.
inline constexpr const char* RELAY_SCRIPT = R"JS((() => {
  const CALL = 'quorvel-bridge:call', REPLY = 'quorvel-bridge:reply', EVENT = 'quorvel-bridge:event';
  const handler = window.webkit.messageHandlers['@HANDLER@'];
  const send = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  const post = (text) => handler.postMessage(text);
  document.addEventListener(CALL, (e) => {
    if (typeof e.detail !== 'string') return;
    let id = null;
    const head = e.detail.indexOf('\n');
    try { id = JSON.parse(head < 0 ? e.detail : e.detail.slice(0, head)).id; } catch (_) { return; }
    post(e.detail).then((reply) => send(REPLY, reply),
                        (err) => send(REPLY, JSON.stringify({ id, ok: false, error: String(err && err.message || err) })));
  });
  Object.defineProperty(window, '@DELIVER@', { value: (text) => send(EVENT, text) });
  // A press of the primary button on the element itself (not a child)
  // moves the window once the pointer moves; the second press of a double
  // click toggles maximise. The move waits for the pointer: while the window
  // manager moves the window it takes every press, the second one too.
  let seq = -1;
  let pressed = false;
  const windowCommand = (name) =>
    post(JSON.stringify({ id: seq--, cmd: 'plugin:window|' + name }) + '\n' + JSON.stringify({ label: '@LABEL@' }))
      .catch(() => {});
  document.addEventListener('mousedown', (e) => {
    pressed = false;
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('@DRAG@')) return;
    if (e.detail === 2) windowCommand('internal_toggle_maximize');
    else pressed = true;
  }, true);
  document.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    pressed = false;
    if (e.buttons & 1) windowCommand('start_dragging');
  }, true);
  document.addEventListener('mouseup', () => { pressed = false; }, true);
  // A request of the document's own, told before the engine asks for it:
  // the same connection carries both, in order.
  const notice = (kind) => (e) => {
    if (typeof e.detail !== 'string') return;
    post(JSON.stringify({ id: seq--, notice: 'request' }) + '\n' + JSON.stringify({ url: e.detail, ...kind }))
      .catch(() => {});
  };
  document.addEventListener('quorvel-bridge:request', notice({}));
  document.addEventListener('quorvel-bridge:form', notice({ anyQuery: true }));
  document.addEventListener('quorvel-bridge:move', notice({ move: true }));
})();)JS";

}  // namespace qz::shell
