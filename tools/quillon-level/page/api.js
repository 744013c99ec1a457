// SPDX-License-Identifier: AGPL-3.0-or-later
// The server's HTTP interface: every call under /api/ carries the launch token, which the
// address's #token= part hands to the page (a fragment never reaches a server or a log).

const tokenKey = 'quillon-token';

function readToken() {
  const fromHash = new URLSearchParams(location.hash.slice(1)).get('token');
  if (fromHash) {
    sessionStorage.setItem(tokenKey, fromHash);
    return fromHash;
  }
  return sessionStorage.getItem(tokenKey) || '';
}

export const token = readToken();

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The server's words for a failed call, or a plain description where it gave none.
async function errorOf(response) {
  let message = '';
  try {
    message = (await response.json()).error || '';
  } catch {
    // not JSON: the status says enough
  }
  return new ApiError(response.status, message || `the server answered ${response.status} ${response.statusText}`);
}

async function call(method, path, body) {
  const init = { method, headers: { 'X-Quillon-Token': token }, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'the leveller does not answer: is quillon-level --serve still running?');
  }
  if (!response.ok)
    throw await errorOf(response);
  return response.status === 204 ? null : response.json();
}

export const getState = () => call('GET', '/api/state');
export const putSettings = (settings) => call('PUT', '/api/settings', settings);
export const createEpisode = (name) => call('POST', '/api/episodes', { name });
export const startEpisode = (id) => call('POST', `/api/episodes/${encodeURIComponent(id)}/start`);
export const removeFile = (id) => call('DELETE', `/api/files/${encodeURIComponent(id)}`);
export const getCurves = (id) => call('GET', `/api/files/${encodeURIComponent(id)}/curves`);

// For audio elements and download links, which cannot send a header.
export function mediaUrl(id, which, download = false) {
  const query = new URLSearchParams({ token });
  if (download)
    query.set('download', '1');
  return `/api/files/${encodeURIComponent(id)}/${which}?${query}`;
}

export const zipUrl = () => `/api/download.zip?${new URLSearchParams({ token })}`;

// One file's upload as a raw body. Resolves with the server's entry; `onProgress` gets the
// share sent so far. `abort()` on the returned handle stops it. `key`, the tab's own name for
// the upload, is on its row from the first byte: the server's answer, and its id, come only
// once the whole body is in.
export function upload(file, episode, key, onProgress) {
  const xhr = new XMLHttpRequest();
  const query = new URLSearchParams({ name: file.name, size: String(file.size), upload: key });
  if (episode)
    query.set('episode', episode);
  const done = new Promise((resolve, reject) => {
    xhr.open('PUT', `/api/uploads?${query}`);
    xhr.setRequestHeader('X-Quillon-Token', token);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.responseType = 'json';
    xhr.upload.onprogress = (e) => onProgress(e.lengthComputable && e.total > 0 ? e.loaded / e.total : 0);
    xhr.onload = () => {
      if (xhr.status === 201)
        resolve(xhr.response);
      else
        reject(new ApiError(xhr.status, (xhr.response && xhr.response.error) || `the server answered ${xhr.status}`));
    };
    xhr.onerror = () => reject(new ApiError(0, 'the upload was cut short: the connection to the leveller broke'));
    xhr.onabort = () => reject(new ApiError(0, 'cancelled'));
    xhr.send(file);
  });
  return { done, abort: () => xhr.abort() };
}
