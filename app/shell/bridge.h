// The page's side of the window: a small script injected before the page's own, defining
// window.__kvShell. The page uses it to tell the window from a plain browser, for events and shell calls.
#pragma once

#include <string_view>

namespace kv::app {

// window.__kvShell (frozen):
//   invoke(name, args)   POST /ipc/<name> with JSON; resolves to the JSON value or an ArrayBuffer for
//                        byte replies; rejects with the back end's message text.
//   listen(event, fn)    fn(payload) for every pushed event of that name; returns the unlisten function.
//   openDialog(options)  {directory, multiple, title, defaultPath, filters: [{name, extensions}]}
//                        -> path, list of paths (multiple) or null when cancelled.
//   saveDialog(options)  {title, defaultPath, filters} -> path or null.
//   setTheme(theme)      "light", "dark" or null (follow the system).
//   setZoom(factor)      the web view's zoom factor (1 = 100 %).
//   deliver(event, payload)  called by the window to push an event.
// Commands are plain same-origin fetches, so the page's client needs nothing of this for them.
inline constexpr std::string_view bridge_script = R"js((() => {
  if (window.__kvShell) return;
  const listeners = new Set();
  const call = async (path, body) => {
    const r = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body === undefined ? {} : body),
    });
    if (!r.ok) throw await r.text();
    const type = r.headers.get('Content-Type') || '';
    return type.startsWith('application/json') ? r.json() : r.arrayBuffer();
  };
  const shell = Object.freeze({
    invoke: (name, args) => call('/ipc/' + name, args),
    listen(event, fn) {
      const entry = {event, fn};
      listeners.add(entry);
      return () => { listeners.delete(entry); };
    },
    openDialog: (options) => call('/shell/dialog_open', options || {}),
    saveDialog: (options) => call('/shell/dialog_save', options || {}),
    setTheme: (theme) => call('/shell/set_theme', {theme: theme === undefined ? null : theme}),
    setZoom: (factor) => call('/shell/set_zoom', {factor}),
    deliver(event, payload) {
      for (const l of [...listeners]) {
        if (l.event !== event) continue;
        try { l.fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__kvShell', {value: shell, writable: false, configurable: false});
})();
)js";

}  // namespace kv::app
