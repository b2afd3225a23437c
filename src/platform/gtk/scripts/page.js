// The bridge's page half: defines window.tessaline for the dashboard.
//
//   window.tessaline.invoke(command, args)  -> Promise of the answer; rejects with the
//                                              application's error text itself (a string).
//                                              Without args, {} is sent.
//   window.tessaline.listen(event, handler) -> Promise of an unlisten function; the handler
//                                              receives each event's payload.
//
// Injected at document start into the top frame of trusted pages, in the page's own world,
// before any page script runs. It cannot reach the application itself: it hands each call to
// the isolated world script (world.js, which describes the protocol) through CustomEvents on
// `document`. window.tessaline can be neither replaced nor deleted.
(() => {
  "use strict";

  if (Object.prototype.hasOwnProperty.call(window, "tessaline")) return;

  const TO_WORLD = "tessaline-bridge:to-world";
  const TO_PAGE = "tessaline-bridge:to-page";

  // Taken now, before page scripts run, so that later changes to these globals do not reach
  // the bridge.
  const doc = document;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const CustomEventCtor = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const PromiseCtor = Promise;
  // As world.js: a message longer than this is refused here, before it is copied again.
  const MAX_MESSAGE_LENGTH = 4 * 1024 * 1024;
  const reportError = (error) => setTimeout(() => { throw error; });

  const pending = new Map(); // call id -> { resolve, reject }
  const listeners = new Map(); // event name -> Set of handlers
  let nextId = 1;

  const toWorld = (detail) => dispatchEvent.call(doc, new CustomEventCtor(TO_WORLD, { detail }));

  addEventListener.call(doc, TO_PAGE, (event) => {
    if (typeof event.detail !== "string") return;
    let message;
    try {
      message = parse(event.detail);
    } catch (_) {
      return;
    }
    if (message === null || typeof message !== "object") return;

    if (typeof message.id === "number") {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok === true) {
        call.resolve(message.value);
      } else {
        call.reject(typeof message.error === "string" ? message.error : "the command failed");
      }
      return;
    }

    if (typeof message.event === "string") {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        try {
          handler(message.payload);
        } catch (error) {
          reportError(error);
        }
      }
    }
  });

  const invoke = (command, args) => {
    if (typeof command !== "string") {
      return PromiseCtor.reject("the command name must be a string");
    }
    const id = nextId++;
    let detail;
    try {
      detail = stringify({ id, cmd: command, args: args === undefined ? {} : args });
    } catch (error) {
      return PromiseCtor.reject("the arguments cannot be sent: " + String(error && error.message));
    }
    if (typeof detail !== "string") return PromiseCtor.reject("the arguments cannot be sent");
    if (detail.length > MAX_MESSAGE_LENGTH) {
      return PromiseCtor.reject("the arguments of " + command + " are too large to send (" + detail.length +
        " characters; at most " + MAX_MESSAGE_LENGTH + ")");
    }
    return new PromiseCtor((resolve, reject) => {
      pending.set(id, { resolve, reject });
      toWorld(detail);
    });
  };

  const listen = (event, handler) => {
    if (typeof event !== "string" || typeof handler !== "function") {
      return PromiseCtor.reject("listen needs an event name and a handler function");
    }
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      listeners.set(event, handlers);
    }
    // A wrapper of our own, so listening twice with one function gives two listeners.
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    const unlisten = () => {
      const current = listeners.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) listeners.delete(event);
    };
    return PromiseCtor.resolve(unlisten);
  };

  Object.defineProperty(window, "tessaline", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
