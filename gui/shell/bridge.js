// The page's way to the app, injected before the page's own scripts: window.kavrelBridge.
//   invoke(command, args)  -> a promise of the command's JSON result; rejects with its error text
//   listen(event, handler) -> a promise that resolves (to an unsubscribe function) once the
//                             handler is subscribed; the handler gets {event, payload}
//   requestAttention(kind) -> "critical" or "informational" asks for the user's attention
//                             while the window is in the background; null takes it back
// An answer arrives as the JSON text of [true, result] or [false, "error text"]; answers and
// events arrive as JSON text and are parsed here, so that the keys of a record keep
// the order in which the app wrote them.
(() => {
  'use strict';
  const channels = window.webkit.messageHandlers;
  const commands = channels.kavrelInvoke;
  const windowChannel = channels.kavrelWindow;
  const listeners = new Map();

  const text = (error) =>
    typeof error === 'string' ? error : error && error.message ? error.message : String(error);

  // The app refuses unread a message longer than this many bytes of UTF-8. Refused here, in the
  // app's words, a long one is neither copied out of the page nor carried to the app first.
  const MAX_MESSAGE = 1048576;

  function longerThanTheLimit(message) {
    // A UTF-16 unit is one to three bytes of UTF-8; a surrogate pair, which JSON text always
    // has whole, is four bytes for its two units.
    if (message.length > MAX_MESSAGE) {
      return true;
    }
    if (message.length * 3 <= MAX_MESSAGE) {
      return false;
    }
    let bytes = 0;
    for (let i = 0; i < message.length && bytes <= MAX_MESSAGE; ++i) {
      const unit = message.charCodeAt(i);
      bytes += unit < 0x80 ? 1 : unit < 0x800 || (unit & 0xf800) === 0xd800 ? 2 : 3;
    }
    return bytes > MAX_MESSAGE;
  }

  function post(channel, message, what) {
    if (longerThanTheLimit(message)) {
      return Promise.reject(`the page sent a call longer than ${MAX_MESSAGE} bytes`);
    }
    return channel.postMessage(message).then(
      (reply) => {
        if (typeof reply !== 'string') {
          throw `${what} ended without an answer`;
        }
        const [ok, value] = JSON.parse(reply);
        if (!ok) {
          throw value;
        }
        return value;
      },
      (error) => {
        throw text(error);
      },
    );
  }

  function invoke(command, args = {}) {
    const name = String(command);
    let message;
    try {
      message = JSON.stringify([name, args]);
    } catch (error) {
      return Promise.reject(`invalid args for command ${name}: ${text(error)}`);
    }
    return post(commands, message, `command ${name}`);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject('listen needs a handler function');
    }
    const name = String(event);
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
    }
    // One entry per call, so that the same function listening twice is two subscriptions.
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      listeners.get(name).delete(entry);
    });
  }

  function requestAttention(kind) {
    let message;
    try {
      message = JSON.stringify(['requestAttention', kind ?? null]);
    } catch (error) {
      return Promise.reject(`invalid kind of attention: ${text(error)}`);
    }
    return post(windowChannel, message, 'requestAttention');
  }

  // Called by the app with a batch of events: [[event, payload], ...] as JSON text.
  function deliver(batch) {
    for (const [event, payload] of JSON.parse(batch)) {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try {
          handler({ event, payload });
        } catch (error) {
          // One failing handler must not keep the event from the others.
          setTimeout(() => {
            throw error;
          });
        }
      }
    }
  }

  Object.defineProperty(window, '__kavrelDeliver', { value: deliver });
  Object.defineProperty(window, 'kavrelBridge', {
    value: Object.freeze({ invoke, listen, requestAttention }),
    enumerable: true,
  });
})();
