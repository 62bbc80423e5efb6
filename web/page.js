// The page: draws what the engine reports and forwards clicks, files and MIDI
// events to it. What happens when, and every text of the run, is decided in
// the WebAssembly module (web/web_session.cpp and the engine under it).

import { SimulatedMidiAccess, withBytes } from './sim_midi.js';

const $ = (id) => document.getElementById(id);
const log = $('log');

// What the module reports (web/web_status.cpp).
const Text = { Log: 0, FileVersion: 1, Description: 2, DeviceVersion: 3, Throughput: 4,
  Notice: 5, OwnLine: 6, OutcomeGood: 7, OutcomeBad: 8 };
const Number = { Range: 0, Position: 1, StartEnabled: 2, OpenEnabled: 3, CancelEnabled: 4 };

function addLogLine(text, own) {
  const item = document.createElement('li');
  item.textContent = text;
  if (own) item.className = 'own';
  log.append(item);
  log.scrollTop = log.scrollHeight;
}

function showPackets() {
  const bar = $('progress');
  $('packets').textContent = bar.max > 1 || bar.dataset.range === '1'
    ? `${bar.value} / ${bar.max} packets` : '';
}

function showOutcome(text, good) {
  const box = $('outcome');
  box.textContent = text;
  box.hidden = text === '';
  box.className = good ? 'good' : 'bad';
}

const page = {
  text(what, text) {
    switch (what) {
      case Text.Log: addLogLine(text, false); break;
      case Text.OwnLine: addLogLine(text, true); break;
      case Text.FileVersion: $('file-version').textContent = text; break;
      case Text.Description: $('description').textContent = text; break;
      case Text.DeviceVersion: $('device-version').textContent = text; break;
      case Text.Throughput: $('throughput').textContent = text; break;
      case Text.Notice: $('notice').textContent = text; break;
      case Text.OutcomeGood: showOutcome(text, true); break;
      case Text.OutcomeBad: showOutcome(text, false); break;
    }
  },
  number(what, value) {
    const bar = $('progress');
    switch (what) {
      case Number.Range:
        // No range yet: an empty bar and no count, as in the window.
        bar.dataset.range = value > 0 ? '1' : '';
        bar.max = Math.max(value, 1);
        bar.value = 0;
        showPackets();
        break;
      case Number.Position: bar.value = value; showPackets(); break;
      case Number.StartEnabled: $('start').disabled = !value; break;
      case Number.OpenEnabled: $('open').disabled = !value; openEnabled = !!value; break;
      case Number.CancelEnabled: $('cancel').disabled = !value; break;
    }
  },
};

let openEnabled = false;
let realAccess = null;
let simulatedAccess = null;

const module = await createVantrel({ vantrelPage: page });
let deliverBuffer = 0;
let deliverSize = 0;
// A message from an open input: into the module's memory, then to the engine.
module.vantrelDeliver = (input, data) => {
  if (data.length > deliverSize) {
    if (deliverBuffer) module._free(deliverBuffer);
    deliverSize = Math.max(data.length, 256);
    deliverBuffer = module._malloc(deliverSize);
  }
  module.HEAPU8.set(data, deliverBuffer);
  module._vantrel_midi_deliver(input, deliverBuffer, data.length);
};
module.vantrelMidi = { access: null };
$('version').textContent = module.UTF8ToString(module._vantrel_version());

async function loadFile(file) {
  if (!openEnabled || !file) return;
  $('notice').textContent = '';
  const bytes = new Uint8Array(await file.arrayBuffer());
  const nameSize = module.lengthBytesUTF8(file.name) + 1;
  const name = module._malloc(nameSize);
  module.stringToUTF8(file.name, name, nameSize);
  const p = module._malloc(Math.max(bytes.length, 1));
  if (!p) {
    module._free(name);
    $('notice').textContent = `${file.name} (${bytes.length} bytes) does not fit in this page's memory.`;
    return -1;
  }
  module.HEAPU8.set(bytes, p);
  try {
    return await module.ccall('vantrel_load', 'number', ['number', 'number', 'number'],
      [name, p, bytes.length], { async: true });
  } finally {
    module._free(p);
    module._free(name);
  }
}

// The browser's MIDI access, asked for once: the browser asks the user the
// first time (MIDI with SysEx). Null, with the reason shown, when there is none.
async function browserMidiAccess() {
  if (realAccess) return realAccess;
  const status = $('midi-status');
  if (!navigator.requestMIDIAccess) {
    status.textContent = 'This browser has no Web MIDI: use Chrome, Edge or Opera (or Firefox '
      + 'with its MIDI permission), or try without hardware.';
    return null;
  }
  try {
    realAccess = await navigator.requestMIDIAccess({ sysex: true });
    status.textContent = '';
    return realAccess;
  } catch (err) {
    const why = err && err.name ? `${err.name}: ${err.message}` : String(err);
    // The user's or the site settings' no, or a browser whose MIDI could not
    // start (no MIDI system on the machine): two different things to do.
    if (err && (err.name === 'SecurityError' || err.name === 'NotAllowedError')) {
      status.textContent = 'MIDI access was refused, so no device can be reached. Allow this '
        + 'page to use MIDI devices (with SysEx) in the browser\'s site settings, then press '
        + `Start again. (${why})`;
      addLogLine(`MIDI access refused: ${why}`, true);
    } else {
      status.textContent = 'The browser could not start MIDI, so no device can be reached. '
        + `Check that the computer has MIDI working, then press Start again. (${why})`;
      addLogLine(`MIDI could not start: ${why}`, true);
    }
    return null;
  }
}

async function start() {
  $('start').disabled = true;
  let access;
  if ($('simulate').checked) {
    simulatedAccess = new SimulatedMidiAccess(module, {
      normalAnswers: $('sim-normal').checked ? 1 : 0,
      ...window.vantrel.simulatedOptions,
    });
    access = simulatedAccess;
  } else {
    access = await browserMidiAccess();
    if (!access) {
      $('start').disabled = false;
      return -1;
    }
  }
  module.vantrelMidi.access = access;
  return module.ccall('vantrel_start', 'number', [], [], { async: true });
}

$('open').addEventListener('click', () => $('file').click());
$('file').addEventListener('change', async () => {
  const file = $('file').files[0];
  $('file').value = '';
  await loadFile(file);
});
$('start').addEventListener('click', start);
$('cancel').addEventListener('click', () => module._vantrel_cancel());

document.addEventListener('dragover', (e) => {
  e.preventDefault();
  document.body.classList.toggle('dragging', openEnabled);
});
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', (e) => {
  e.preventDefault();
  document.body.classList.remove('dragging');
  const file = e.dataTransfer && e.dataTransfer.files[0];
  if (file) loadFile(file);
});

// As the window asks before closing mid-run: a device left half written may
// need to be switched off and on.
window.addEventListener('beforeunload', (e) => {
  if ($('cancel').disabled) return;
  e.preventDefault();
  e.returnValue = '';
});

module._vantrel_begin();

// For the page's tests and for anyone curious in the console.
window.vantrel = {
  module,
  loadFile,
  start,
  // Further settings of the next simulated device (replyDelayMs, rebootMs).
  simulatedOptions: {},
  simulatedAccess: () => simulatedAccess,
  simulatedReport: () => JSON.parse(module.UTF8ToString(module._vantrel_sim_report())),
  simulatedImage: () => module.HEAPU8.slice(module._vantrel_sim_image(),
    module._vantrel_sim_image() + module._vantrel_sim_image_size()),
  withBytes: (bytes, use) => withBytes(module, bytes, use),
};
document.body.dataset.ready = '1';
