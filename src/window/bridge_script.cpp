/*
 * Builds the JavaScript that gives the page its window.cairnlight object, by filling three
 * placeholders in a fixed template. Calls from the page are posted as JSON carrying the load's
 * token, and the JSON text that comes back settles their promises. Events arrive in batches
 * through the deliver function, which ignores a batch with another token and runs the handlers
 * registered under each event's name, so one that throws does not stop the rest. The handlers stay
 * in a map in the page; the native side is sent only ids and event names.
 */
#include "window/bridge_script.hpp"

namespace cairnlight::window {

namespace {

// window.cairnlight.invoke(command, args) -> Promise<answer>, rejected with the message string.
// window.cairnlight.listen(event, handler) -> Promise<() => Promise<void>>, settled once the
// native side has the subscription. openUrl / revealItemInDir belong to the opener plug-in.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const token = "@TOKEN@";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.@CHANNEL@;
  if (!channel || window.cairnlight) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const listeners = new Map();
  let nextListener = 1;

  const send = (message) => {
    message.token = token;
    let sent;
    try {
      sent = post(stringify(message));
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return Promise.resolve(sent).then(
      (answer) => {
        if (typeof answer !== "string") throw "The launcher gave no answer";
        const outcome = parse(answer);
        if (hasOwn(outcome, "ok")) return outcome.ok;
        throw outcome.err;
      },
      (error) => {
        throw String(error && error.message ? error.message : error);
      });
  };

  const invoke = (command, args) => {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return send({ op: "invoke", command: String(command), args: text });
  };

  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const id = nextListener++;
    const name = String(event);
    // Registered before the native side subscribes, so no event can arrive ahead of the handler.
    listeners.set(id, { event: name, handler });
    return send({ op: "listen", id, event: name }).then(
      () => {
        let ended = null;
        return () => {
          if (ended === null) {
            listeners.delete(id);
            ended = send({ op: "unlisten", id }).then(() => undefined);
          }
          return ended;
        };
      },
      (error) => {
        listeners.delete(id);
        throw error;
      });
  };

  const deliver = (from, batch) => {
    if (from !== token) return;
    for (const [event, payload] of batch) {
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== event) continue;
        try {
          entry.handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };

  Object.defineProperty(window, "@DELIVER@", { value: deliver });
  Object.defineProperty(window, "cairnlight", {
    enumerable: true,
    value: Object.freeze({
      invoke,
      listen,
      openUrl: (url) => send({ op: "open_url", url: String(url) }),
      revealItemInDir: (path) => send({ op: "reveal", path: String(path) }),
    }),
  });
})();
)JS";

// Edits `text` in place. The search resumes after the inserted text, so a replacement that
// contains `from` is not expanded again: with a three-character match at 5 and a two-character
// `to`, it goes on from 7. `from` must not be empty, as an empty match would be found again and
// again without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// The values go in unescaped. The token and the deliver name land inside quoted strings, while the
// channel follows a dot and so must be a plain JavaScript identifier. The token is filled in
// first, so it must not itself contain one of the later placeholders; hex digits cannot.
std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  replace_all(script, "@TOKEN@", token);
  replace_all(script, "@CHANNEL@", kBridgeChannel);
  replace_all(script, "@DELIVER@", kDeliverFunction);
  return script;
}

}  // namespace cairnlight::window
