// SPDX-License-Identifier: AGPL-3.0-or-later
// How numbers read on the page.

// The report's figures as the JSON report holds them (two decimals); "" where there is none.
export function figure(value, decimals = 2) {
  if (value === null || value === undefined || !Number.isFinite(value))
    return '';
  return (Object.is(value, -0) ? 0 : value).toFixed(decimals);
}

export const signedFigure = (value) => (value > 0 ? '+' : '') + figure(value);

export function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

export function bytes(n) {
  const units = ['bytes', 'kB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    ++i;
  }
  return i === 0 ? `${n} bytes` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

export const percent = (share) => `${Math.round(share * 100)}%`;
