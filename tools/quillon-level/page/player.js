// SPDX-License-Identifier: AGPL-3.0-or-later
// Before and after, one at a time at the same moment. Level-matched, the louder of the two is
// turned down to the quieter's integrated loudness, so that loudness alone does not win.

import { mediaUrl } from './api.js';
import { clock, figure } from './format.js';

export class Player {
  // `root` holds the controls (the results template's .player); `loudness` the integrated
  // loudness in and out, or null for a mix, which has no "before": only its output plays.
  constructor(root, id, name, loudness, onTime) {
    this.audio = { input: root.querySelector('audio.before'), output: root.querySelector('audio.after') };
    this.id = id;
    this.loudness = loudness;
    this.onTime = onTime;
    this.which = 'input';
    this.play = root.querySelector('.play');
    this.seek = root.querySelector('.seek');
    this.clock = root.querySelector('.clock');
    this.match = root.querySelector('.level-match');
    this.note = root.parentElement.querySelector('.match-note');
    root.setAttribute('aria-label', `Listen to ${name}`);
    for (const radio of root.querySelectorAll('.which input')) {
      radio.name = `which-${id}`;
      radio.addEventListener('change', () => radio.checked && this.choose(radio.value));
    }
    this.play.addEventListener('click', () => this.toggle());
    this.seek.addEventListener('input', () => this.seekTo(this.seek.valueAsNumber));
    this.match.addEventListener('change', () => this.setVolumes());
    for (const audio of Object.values(this.audio)) {
      audio.addEventListener('timeupdate', () => audio === this.current() && this.showTime());
      audio.addEventListener('loadedmetadata', () => {
        if (audio === this.current())
          this.seek.max = String(audio.duration || 0);
      });
      audio.addEventListener('ended', () => this.showPlaying(false));
      audio.addEventListener('error', () => {
        if (audio === this.current()) {
          this.showPlaying(false);
          this.note.textContent = `This browser cannot play the ${audio === this.audio.input ? 'original' : 'levelled'} file.`;
        }
      });
    }
    if (loudness === null) {
      this.which = 'output';
      root.querySelector('.which').hidden = true;
      this.match.parentElement.hidden = true;
      this.note.textContent = 'A mix has no “before”: its tracks were levelled before they were summed, so no '
        + 'one heard the sum unlevelled. Each track’s own recording is on its row.';
      return;
    }
    this.setVolumes();
  }

  current() {
    return this.audio[this.which];
  }

  // The source is set on first use: nothing is fetched until someone listens.
  load(audio, which) {
    if (!audio.src)
      audio.src = mediaUrl(this.id, which);
  }

  async toggle() {
    const audio = this.current();
    if (!audio.paused) {
      audio.pause();
      this.showPlaying(false);
      return;
    }
    this.load(audio, this.which);
    this.showPlaying(true);
    try {
      await audio.play();
    } catch {
      this.showPlaying(false);
    }
  }

  // Switches at the same moment, playing on if it played.
  choose(which) {
    const from = this.current();
    this.which = which;
    const to = this.current();
    this.load(to, which);
    const playing = !from.paused;
    from.pause();
    to.currentTime = from.currentTime;
    if (playing)
      to.play().catch(() => this.showPlaying(false));
  }

  seekTo(t) {
    const audio = this.current();
    this.load(audio, this.which);
    audio.currentTime = t;
    this.showTime(t);
  }

  setVolumes() {
    const l = this.loudness;
    const matchable = l && Number.isFinite(l.input) && Number.isFinite(l.output);
    this.match.disabled = !matchable;
    this.audio.input.volume = 1;
    this.audio.output.volume = 1;
    if (!matchable) {
      this.note.textContent = 'Level matching needs the loudness before and after, which this file lacks.';
      return;
    }
    const difference = l.output - l.input;
    if (!this.match.checked) {
      this.note.textContent = `Not level-matched: after is ${figure(Math.abs(difference))} dB ${difference >= 0 ? 'louder' : 'quieter'} than before.`;
      return;
    }
    const louder = difference >= 0 ? 'output' : 'input';
    this.audio[louder].volume = Math.pow(10, -Math.abs(difference) / 20);
    this.note.textContent = `Level-matched: ${louder === 'output' ? 'after' : 'before'} plays ${figure(Math.abs(difference))} dB down, as loud as ${louder === 'output' ? 'before' : 'after'}.`;
  }

  showPlaying(playing) {
    this.play.textContent = playing ? 'Pause' : 'Play';
  }

  showTime(t = this.current().currentTime) {
    this.seek.value = String(t);
    this.clock.textContent = clock(t);
    this.seek.setAttribute('aria-valuetext', clock(t));
    this.onTime(t);
  }

  stop() {
    for (const audio of Object.values(this.audio))
      audio.pause();
    this.showPlaying(false);
  }
}
