// The bridge's isolated half.
//
// Injected at document start into the top frame of trusted pages only, in the script world
// "tessaline-bridge". That world alone sees the native message handler
// window.webkit.messageHandlers.tessaline: the page's own scripts and every iframe do not.
//
// Protocol with page.js, through CustomEvents on `document` whose detail is JSON text (only a
// string crosses between script worlds intact):
//   page -> world  "tessaline-bridge:to-world"  {"id": n, "cmd": "...", "args": {...}}
//   world -> page  "tessaline-bridge:to-page"   {"id": n, "ok": true, "value": ...}
//                                               {"id": n, "ok": false, "error": "text"}
//                                               {"event": "...", "payload": ...}
// The application sends events by running a script in this world that dispatches the same
// "tessaline-bridge:to-page" event (src/platform/gtk/script_bridge.cpp).
//
// To the application, each call is posted as the JSON text {"cmd": "...", "args": {...}}; the
// answer is the value's JSON text, or a rejection carrying the error text.
(() => {
  "use strict";

  const TO_WORLD = "tessaline-bridge:to-world";
  const TO_PAGE = "tessaline-bridge:to-page";
  // The application refuses longer messages; refusing them here spares it the copy.
  const MAX_MESSAGE_LENGTH = 4 * 1024 * 1024;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers ? handlers.tessaline : undefined;

  const toPage = (message) => {
    document.dispatchEvent(new CustomEvent(TO_PAGE, { detail: JSON.stringify(message) }));
  };

  const errorText = (error) =>
    error !== null && typeof error === "object" && typeof error.message === "string" ? error.message : String(error);

  // The call id of a request that cannot be read whole: page.js always writes it first.
  const leadingId = (text) => {
    const match = /^\{"id":(\d+),/.exec(text.slice(0, 32));
    return match ? Number(match[1]) : undefined;
  };

  document.addEventListener(TO_WORLD, (event) => {
    if (typeof event.detail !== "string") return;
    const detail = event.detail;
    if (detail.length > MAX_MESSAGE_LENGTH) {
      const id = leadingId(detail);
      if (id !== undefined) {
        toPage({ id, ok: false, error: "invalid command message: " + detail.length +
          " characters is more than the " + MAX_MESSAGE_LENGTH + " a message may have" });
      }
      return;
    }
    let request;
    try {
      request = JSON.parse(detail);
    } catch (_) {
      const id = leadingId(detail);
      if (id !== undefined) toPage({ id, ok: false, error: "invalid command message: not JSON" });
      return;
    }
    if (request === null || typeof request !== "object" || typeof request.id !== "number") return;
    const id = request.id;

    if (!native) {
      toPage({ id, ok: false, error: "the application bridge is not available" });
      return;
    }
    let text;
    try {
      text = JSON.stringify({ cmd: request.cmd, args: request.args });
    } catch (error) {
      toPage({ id, ok: false, error: "invalid command message: " + errorText(error) });
      return;
    }
    native.postMessage(text).then(
      (reply) => {
        let value;
        try {
          value = JSON.parse(reply);
        } catch (_) {
          toPage({ id, ok: false, error: "the application sent a malformed answer" });
          return;
        }
        toPage({ id, ok: true, value });
      },
      (error) => toPage({ id, ok: false, error: errorText(error) }),
    );
  });
})();
