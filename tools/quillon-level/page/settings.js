// SPDX-License-Identifier: AGPL-3.0-or-later
// The settings form: the delivery spec, a target and a ceiling over the spec's own, the output
// format, the voices evened or not. The server validates them as the command line does; the
// form only shows its words.

import { putSettings } from './api.js';

const $ = (id) => document.getElementById(id);

export class SettingsForm {
  constructor() {
    this.spec = $('spec');
    this.target = $('target');
    this.ceiling = $('ceiling');
    this.format = $('format');
    this.evenVoices = $('even-voices');
    this.error = $('settings-error');
    this.specs = [];
    this.sending = null; // the PUTs under way, one at a time
    this.changed = false; // the form changed since the last PUT began
    this.filled = false;
    for (const control of [this.spec, this.target, this.ceiling, this.format, this.evenVoices])
      control.addEventListener('change', () => this.save());
    this.spec.addEventListener('change', () => this.describeSpec());
  }

  // The choices come from the server's tables, once.
  fill(state) {
    if (this.filled)
      return;
    this.filled = true;
    this.specs = state.specs;
    for (const spec of state.specs)
      this.spec.add(new Option(spec.name, spec.name));
    for (const format of state.formats)
      this.format.add(new Option(format.label, format.name));
    const current = state.settings;
    if (current) {
      this.spec.value = current.spec;
      this.target.value = current.target ?? '';
      this.ceiling.value = current.ceiling ?? '';
      this.format.value = current.format;
      this.evenVoices.checked = current.even_voices;
    }
    this.describeSpec();
  }

  describeSpec() {
    const spec = this.specs.find((s) => s.name === this.spec.value);
    if (!spec)
      return;
    $('spec-purpose').textContent = spec.purpose;
    $('target-unit').textContent = spec.kind === 'rms' ? 'dB RMS' : 'LUFS';
    this.target.placeholder = String(spec.target);
    this.ceiling.placeholder = String(spec.ceiling);
  }

  // The form as the server takes it; throws with words for the user where a field is no number.
  read() {
    const level = (input, name) => {
      if (input.validity.badInput)
        throw new Error(`The ${name} is not a number.`);
      return input.value === '' ? null : input.valueAsNumber;
    };
    return {
      spec: this.spec.value,
      target: level(this.target, 'target'),
      ceiling: level(this.ceiling, 'ceiling'),
      format: this.format.value,
      even_voices: this.evenVoices.checked,
    };
  }

  // Sends the form; resolves once the server holds its latest state, rejects with the server's
  // words for it otherwise. One PUT at a time: a change while one is under way is sent after it,
  // as the form then stands, so that an older form can never arrive last.
  save() {
    this.changed = true;
    if (!this.sending) {
      this.sending = this.sendLatest();
      this.sending.catch(() => {});
    }
    return this.sending;
  }

  async sendLatest() {
    let failure = null;
    try {
      while (this.changed) {
        this.changed = false;
        try {
          await putSettings(this.read());
          failure = null;
        } catch (e) {
          failure = e;
        }
      }
    } finally {
      this.sending = null;
    }
    this.showError(failure ? failure.message : '');
    if (failure)
      throw failure;
  }

  showError(message) {
    this.error.textContent = message;
    for (const [input, word] of [[this.target, 'target'], [this.ceiling, 'ceiling']])
      input.setAttribute('aria-invalid', String(message.toLowerCase().includes(word)));
  }
}
