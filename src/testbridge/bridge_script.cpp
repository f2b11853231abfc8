/*
 * Holds the JavaScript that defines window.__KORVALE__ for pages served by the test bridge, with a
 * placeholder replaced by the session token. The script posts JSON to /__korvale/invoke and
 * /__korvale/dialog with the token in X-Korvale-Token. The first listen opens one EventSource on
 * /__korvale/events, passing the token as a query parameter, and later listens share it. The
 * bridge object is frozen and defined as a property that cannot be reassigned.
 */
#include "testbridge/bridge_script.h"

namespace korvale::testbridge {
namespace {

// invoke resolves with reply.value when reply.ok is set and otherwise rejects with reply.error; a
// non-2xx status rejects with a string. listen returns an unsubscribe function and drops messages
// whose data is not JSON. confirm yields true only for an answer of exactly true, and openFolder
// yields a string or null.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  const token = '@TOKEN@';
  const origin = window.location.origin;
  async function post(path, body) {
    const response = await fetch(origin + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Korvale-Token': token },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw 'bridge answered HTTP ' + response.status;
    return response.json();
  }
  let source = null;
  function events() {
    if (source === null) {
      source = new EventSource(origin + '/__korvale/events?token=' + encodeURIComponent(token));
    }
    return source;
  }
  const bridge = {
    invoke: async function (cmd, args) {
      const reply = await post('/__korvale/invoke', { cmd: cmd, args: args || {} });
      if (reply.ok) return reply.value;
      throw reply.error;
    },
    listen: function (event, handler) {
      const stream = events();
      const deliver = function (message) {
        let payload;
        try {
          payload = JSON.parse(message.data);
        } catch (e) {
          return;
        }
        handler(payload);
      };
      stream.addEventListener(event, deliver);
      return function () {
        stream.removeEventListener(event, deliver);
      };
    },
    dialog: Object.freeze({
      confirm: async function (message, title) {
        const reply = await post('/__korvale/dialog', {
          kind: 'confirm',
          message: message,
          title: title === undefined ? null : title,
        });
        return reply.answer === true;
      },
      openFolder: async function (title) {
        const reply = await post('/__korvale/dialog', {
          kind: 'openFolder',
          message: null,
          title: title === undefined ? null : title,
        });
        return typeof reply.answer === 'string' ? reply.answer : null;
      },
    }),
  };
  Object.defineProperty(window, '__KORVALE__', { value: Object.freeze(bridge) });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  constexpr std::string_view kMark = "@TOKEN@";
  // Only the first "@TOKEN@" is replaced. The token goes into a single-quoted JavaScript literal
  // as it is, so it must hold no quote, backslash or line break.
  script.replace(script.find(kMark), kMark.size(), token);
  return script;
}

}  // namespace korvale::testbridge
