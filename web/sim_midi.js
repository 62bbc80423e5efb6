// A MIDI access with one simulated device on it, for trying the page without
// hardware and for its tests. It looks to the page like the browser's own
// (navigator.requestMIDIAccess): an input and an output of one name, whole
// messages as "midimessage" events, "statechange" when the device goes.
// What the device is and how it answers is the device model in the
// WebAssembly module (web/sim_device.cpp); this only carries the bytes.

class SimulatedPort extends EventTarget {
  constructor(id, name, type) {
    super();
    this.id = id;
    this.name = name;
    this.manufacturer = 'Vantrel';
    this.version = '';
    this.type = type;
    this.state = 'connected';
    this.connection = 'closed';
    this.onstatechange = null;
  }

  open() {
    if (this.state === 'disconnected') {
      return Promise.reject(new DOMException(`port '${this.name}' has gone`, 'InvalidStateError'));
    }
    this.connection = 'open';
    return Promise.resolve(this);
  }

  close() {
    this.connection = 'closed';
    return Promise.resolve(this);
  }
}

class SimulatedInput extends SimulatedPort {
  constructor(id, name) {
    super(id, name, 'input');
    this.onmidimessage = null;
  }

  // An answer of the device: one whole message, as Web MIDI delivers it.
  deliver(bytes) {
    if (this.state !== 'connected') return;
    const event = new Event('midimessage');
    event.data = bytes;
    if (this.onmidimessage) this.onmidimessage(event);
    this.dispatchEvent(event);
  }
}

class SimulatedOutput extends SimulatedPort {
  constructor(id, name, device) {
    super(id, name, 'output');
    this.device = device;
  }

  send(data) {
    if (this.state !== 'connected') {
      throw new DOMException(`port '${this.name}' has gone`, 'InvalidStateError');
    }
    this.connection = 'open';
    this.device(Uint8Array.from(data));
  }

  clear() {}
}

export const kSimulatedPortName = 'Vantrel simulated device';
// How long the simulated device takes to restart into update mode, and how
// many probes it answers in normal mode first, unless told otherwise.
export const kSimulatedRebootMs = 300;
export const kSimulatedNormalAnswers = 1;

export class SimulatedMidiAccess extends EventTarget {
  // `module` is the page's WebAssembly module; `normalAnswers` probes are
  // answered in normal mode before the device restarts into update mode,
  // which takes `rebootMs`; every answer comes `replyDelayMs` after what
  // caused it. With `sysexPiece`, each SysEx answer comes in events of at most
  // that many bytes, as a browser that does not join them would hand it over.
  constructor(module, { normalAnswers = kSimulatedNormalAnswers, rebootMs = kSimulatedRebootMs,
    replyDelayMs = 0, sysexPiece = 0 } = {}) {
    super();
    this.sysexEnabled = true;
    this.onstatechange = null;
    module._vantrel_sim_create(normalAnswers, rebootMs, replyDelayMs);
    const input = new SimulatedInput('vantrel-sim-out', kSimulatedPortName);
    const output = new SimulatedOutput('vantrel-sim-in', kSimulatedPortName, (bytes) =>
      withBytes(module, bytes, (p, n) => module._vantrel_sim_receive(p, n)));
    this.inputs = new Map([[input.id, input]]);
    this.outputs = new Map([[output.id, output]]);
    module.vantrelSimEmit = (bytes) => {
      if (!sysexPiece || bytes[0] !== 0xf0) {
        input.deliver(bytes);
        return;
      }
      for (let at = 0; at < bytes.length; at += sysexPiece)
        input.deliver(bytes.slice(at, at + sysexPiece));
    };
  }

  // The device is unplugged: its ports say so, and then go from the lists,
  // as a USB device's do.
  unplug() {
    for (const port of [...this.inputs.values(), ...this.outputs.values()]) {
      port.state = 'disconnected';
      port.connection = 'closed';
      const event = new Event('statechange');
      event.port = port;
      if (port.onstatechange) port.onstatechange(event);
      port.dispatchEvent(event);
      const accessEvent = new Event('statechange');
      accessEvent.port = port;
      if (this.onstatechange) this.onstatechange(accessEvent);
      this.dispatchEvent(accessEvent);
    }
    this.inputs.clear();
    this.outputs.clear();
  }
}

// Calls `use(pointer, length)` with a copy of `bytes` in the module's memory.
export function withBytes(module, bytes, use) {
  const p = module._malloc(Math.max(bytes.length, 1));
  try {
    module.HEAPU8.set(bytes, p);
    return use(p, bytes.length);
  } finally {
    module._free(p);
  }
}
