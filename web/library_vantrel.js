// What the page's C++ calls in JavaScript (linked with --js-library): it
// carries MIDI bytes and port events between the page's MIDI access and the
// WebAssembly module, draws reports, and runs timers. It decides nothing.

mergeInto(LibraryManager.library, {
  // The engine's waits (web/web_clock.cpp): Asyncify unwinds the C++ call and
  // rewinds it when the timer fires or the clock is woken. The wake comes
  // from inside another call into the module (a MIDI message, a click): the
  // promise resumes the waiter only once that call has returned.
  vantrel_clock_wait: function (ms, wakeable) {
    return Asyncify.handleAsync(() => new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        Module.vantrelWakeClock = null;
        resolve();
      };
      const timer = setTimeout(done, ms);
      if (wakeable) Module.vantrelWakeClock = done;
    }));
  },

  vantrel_clock_wake: function () {
    if (Module.vantrelWakeClock) Module.vantrelWakeClock();
  },

  // The ports of the last refresh, the open ones and the access the page put
  // in Module.vantrelMidi (the browser's or the simulated one).
  $vantrelMidi: function () {
    const m = Module.vantrelMidi || (Module.vantrelMidi = {});
    if (!m.openInputs) m.openInputs = new Map();
    return m;
  },

  $vantrelNewString__deps: ['malloc'],
  $vantrelNewString: function (text) {
    const size = lengthBytesUTF8(text) + 1;
    const p = _malloc(size);
    stringToUTF8(text, p, size);
    return p;
  },

  $vantrelPortError: function (port, err) {
    return "port '" + port.name + "': " + (err && err.message ? err.message : String(err));
  },

  vantrel_midi_refresh__deps: ['$vantrelMidi'],
  vantrel_midi_refresh: function () {
    const m = vantrelMidi();
    const access = m.access;
    m.inputs = access ? Array.from(access.inputs.values()) : [];
    m.outputs = access ? Array.from(access.outputs.values()) : [];
    m.error = "";
    if (!access || m.listening === access) return;
    // Ports that go while open end the run at once, as on the desktop.
    m.listening = access;
    const same = (a, b) => a === b || (a.id === b.id && a.type === b.type);
    access.addEventListener('statechange', (e) => {
      const port = e.port;
      if (!port || port.state !== 'disconnected' || m.access !== access) return;
      m.openInputs.forEach((open, n) => {
        if (same(open, port)) Module['_vantrel_midi_port_gone'](0, n);
      });
      if (m.output && same(m.output, port)) Module['_vantrel_midi_port_gone'](1, m.outputNumber);
    });
  },

  vantrel_midi_count__deps: ['$vantrelMidi'],
  vantrel_midi_count: function (outputs) {
    const m = vantrelMidi();
    return ((outputs ? m.outputs : m.inputs) || []).length;
  },

  // A new C string the caller frees.
  vantrel_midi_name__deps: ['$vantrelMidi', '$vantrelNewString'],
  vantrel_midi_name: function (outputs, n) {
    const port = ((outputs ? vantrelMidi().outputs : vantrelMidi().inputs) || [])[n];
    return vantrelNewString(port && port.name != null ? String(port.name) : "");
  },

  vantrel_midi_error__deps: ['$vantrelMidi', '$vantrelNewString'],
  vantrel_midi_error: function () {
    return vantrelNewString(String(vantrelMidi().error || ""));
  },

  vantrel_midi_open_input__deps: ['$vantrelMidi', '$vantrelPortError'],
  vantrel_midi_open_input: function (n) {
    const m = vantrelMidi();
    const port = (m.inputs || [])[n];
    if (!port) {
      m.error = 'MIDI input ' + n + ' is not there any more';
      return 0;
    }
    if (port.state === 'disconnected') {
      m.error = "port '" + port.name + "' has gone";
      return 0;
    }
    m.openInputs.set(n, port);
    port.onmidimessage = (e) => {
      if (m.openInputs.get(n) === port) Module.vantrelDeliver(n, e.data);
    };
    // Web MIDI opens a port on its own; one that another program holds
    // refuses later, which ends the run as a port gone, in the browser's words.
    Promise.resolve(port.open()).catch((err) => {
      if (m.openInputs.get(n) !== port) return;
      m.error = vantrelPortError(port, err);
      Module['_vantrel_midi_port_gone'](0, n);
    });
    return 1;
  },

  vantrel_midi_close_input__deps: ['$vantrelMidi'],
  vantrel_midi_close_input: function (n) {
    const m = vantrelMidi();
    const port = m.openInputs.get(n);
    if (!port) return;
    m.openInputs.delete(n);
    port.onmidimessage = null;
    Promise.resolve(port.close()).catch(() => {});
  },

  vantrel_midi_open_output__deps: ['$vantrelMidi', '$vantrelPortError'],
  vantrel_midi_open_output: function (n) {
    const m = vantrelMidi();
    const port = (m.outputs || [])[n];
    m.output = null;
    if (!port) {
      m.error = 'MIDI output ' + n + ' is not there any more';
      return 0;
    }
    if (port.state === 'disconnected') {
      m.error = "port '" + port.name + "' has gone";
      return 0;
    }
    m.output = port;
    m.outputNumber = n;
    Promise.resolve(port.open()).catch((err) => {
      if (m.output !== port) return;
      m.error = vantrelPortError(port, err);
      Module['_vantrel_midi_port_gone'](1, n);
    });
    return 1;
  },

  // Let go of, not closed: closing a Web MIDI output may drop what was sent
  // and has not left yet. The browser keeps the port until the page closes.
  vantrel_midi_close_output__deps: ['$vantrelMidi'],
  vantrel_midi_close_output: function () {
    vantrelMidi().output = null;
  },

  vantrel_midi_send__deps: ['$vantrelMidi'],
  vantrel_midi_send: function (p, size) {
    const m = vantrelMidi();
    const port = m.output;
    if (!port) {
      m.error = 'no MIDI output is open';
      return 0;
    }
    if (port.state === 'disconnected') {
      m.error = "port '" + port.name + "' has gone";
      return 0;
    }
    try {
      port.send(HEAPU8.slice(p, p + size));
      return 1;
    } catch (err) {
      m.error = err && err.message ? err.message : String(err);
      return 0;
    }
  },

  // A timer for a delay; for none, a message on the page's own channel,
  // which the browser does not hold back as it does nested zero timers.
  vantrel_schedule: function (id, ms) {
    const fire = () => Module['_vantrel_scheduler_fire'](id);
    if (ms > 0) {
      setTimeout(fire, ms);
      return;
    }
    if (!Module.vantrelSoon) {
      const channel = new MessageChannel();
      const queue = [];
      channel.port1.onmessage = () => queue.shift()();
      Module.vantrelSoon = (f) => {
        queue.push(f);
        channel.port2.postMessage(0);
      };
    }
    Module.vantrelSoon(fire);
  },

  // The engine's texts are 8-bit: UTF-8 where they are (port names), each
  // byte a character otherwise (a file's own bytes), as the window reads them.
  vantrel_page_text: function (what, p, size) {
    if (!Module.vantrelPage) return;
    const bytes = HEAPU8.slice(p, p + size);
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (e) {
      text = Array.from(bytes, (b) => String.fromCharCode(b)).join("");
    }
    Module.vantrelPage.text(what, text);
  },

  vantrel_page_number: function (what, value) {
    if (Module.vantrelPage) Module.vantrelPage.number(what, value >>> 0);
  },

  // An answer of the simulated device, to the simulated access's input.
  vantrel_sim_emit: function (p, size) {
    if (Module.vantrelSimEmit) Module.vantrelSimEmit(HEAPU8.slice(p, p + size));
  },
});
