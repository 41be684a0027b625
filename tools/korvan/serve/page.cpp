// The built-in page: one button per read of the endpoint table (taken from
// GET /v1, so a new row needs no change here), the answer as a table, the
// identity photo as a picture. It is the reference client for counter
// systems: everything it does is a plain fetch() of the JSON API.
//
// Card text reaches the page only through textContent and img.src (never
// as markup), and the page's security policy allows no script but its own.
#include "serve.h"

namespace serve {

namespace {

// Style and script are loaded as separate files from the service rather than inline. `defer` makes
// `app.js` run only after the body below is parsed, so the elements it looks up already exist. The
// head stops before `<body>` because `page_html` writes that tag itself.
const char* const kPageHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Card reader</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
)";

// These ids (status, reads, cancel, result) are the hooks the script looks up. Cancel starts
// hidden and is shown only for reads that wait, and `aria-live` makes assistive software announce
// each new result.
const char* const kPageBody = R"(<main>
<h1>Card reader</h1>
<p id="status">Loading…</p>
<nav id="reads"></nav>
<button id="cancel" type="button" hidden>Cancel</button>
<section id="result" aria-live="polite"></section>
</main>
</body>
</html>
)";

}  // namespace

// For example, "idcard" yields `<body data-autoread="idcard">`. The script starts that read at
// load only if an endpoint from GET /v1 carries exactly this name.
std::string page_html(const std::string& autoread) {
  // autoread is the name of a row of the endpoint table (checked by the
  // caller), so it needs no escaping.
  return std::string(kPageHead) + "<body data-autoread=\"" + autoread + "\">\n" + kPageBody;
}

// `#photo` gets a fixed display width with pixelated scaling, so the small bitmap is enlarged
// without smoothing; the error class colours a failed read's table.
const char* const kPageStyle = R"(body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; }
nav button, #cancel { font-size: 1em; margin: 0 .5em .5em 0; padding: .4em .9em; }
#status { color: #555; }
#result table { border-collapse: collapse; margin-top: .5em; }
#result th, #result td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top; }
#result th { background: #f3f3f3; font-weight: normal; color: #555; }
#result .error { color: #a00; }
#photo { display: block; margin: .5em 0; border: 1px solid #ccc; image-rendering: pixelated; width: 204px; }
)";

// `read` aborts any read still in flight before starting one, so a page has at most one fetch
// running. The `finally` clause clears state only while `running` still holds its own controller,
// so an aborted read cannot hide its successor's Cancel button. An error answer shows only the
// error, code, message and detail keys. A photo is drawn only from a data:image/ URL, and BaseData
// is shown as its length. `start` builds the buttons from the GET /v1 index before any read.
const char* const kPageScript = R"('use strict';

// Readable names of the fields the reads answer; other fields show their key.
const LABELS = {
  present: 'Reader present', version: 'Version', serial: 'Serial number',
  certType: 'Card type', name: 'Name', ENfullname: 'English name', sex: 'Sex',
  people: 'Ethnic group', birthday: 'Date of birth', address: 'Address',
  number: 'Card number', organs: 'Issuing authority / related items',
  signdate: 'Valid from', validterm: 'Valid until', Nationality: 'Nationality',
  certVersion: 'Card version', passNu: 'Pass number / former number',
  signCount: 'Issues / renewals', BaseData: 'Packed photo (Base64)',
  block1: 'Block 1', uid: 'Serial number (UID)',
  code: 'Result code', error: 'Error', message: 'Message', detail: 'Detail',
};

const $ = (sel) => document.querySelector(sel);
let running = null;  // AbortController of the read in progress

function setStatus(text) { $('#status').textContent = text; }

function row(table, key, value) {
  const tr = table.insertRow();
  const th = document.createElement('th');
  th.textContent = LABELS[key] || key;
  tr.appendChild(th);
  const td = tr.insertCell();
  td.dataset.field = key;
  td.textContent = typeof value === 'string' ? value : JSON.stringify(value);
}

function render(endpoint, httpStatus, body) {
  const out = $('#result');
  out.replaceChildren();
  out.dataset.read = endpoint.name;
  out.dataset.status = String(httpStatus);
  const table = document.createElement('table');
  if (body.error) {
    setStatus(endpoint.title + ': failed (HTTP ' + httpStatus + ')');
    table.className = 'error';
    for (const key of ['error', 'code', 'message', 'detail'])
      if (key in body) row(table, key, body[key]);
  } else {
    setStatus(endpoint.title + ': read');
    if (typeof body.photo === 'string' && body.photo.startsWith('data:image/')) {
      const img = document.createElement('img');
      img.id = 'photo';
      img.alt = 'Photo';
      img.onload = () => { img.dataset.size = img.naturalWidth + 'x' + img.naturalHeight; };
      img.src = body.photo;
      out.appendChild(img);
    }
    for (const [key, value] of Object.entries(body)) {
      if (key === 'photo') continue;
      if (key === 'BaseData' && typeof value === 'string') row(table, key, value.length + ' characters');
      else row(table, key, value);
    }
  }
  out.appendChild(table);
}

async function read(endpoint) {
  if (running) running.abort();
  const controller = new AbortController();
  running = controller;
  $('#cancel').hidden = !endpoint.waits;
  setStatus(endpoint.title + ': reading…' + (endpoint.waits ? ' (present the card now)' : ''));
  try {
    // Closing the request (Cancel) ends a read that waits for the cardholder.
    const response = await fetch(endpoint.path, { method: 'POST', signal: controller.signal, cache: 'no-store' });
    render(endpoint, response.status, await response.json());
  } catch (e) {
    setStatus(endpoint.title + ': ' + (e.name === 'AbortError' ? 'cancelled' : 'request failed (' + e.message + ')'));
  } finally {
    if (running === controller) { running = null; $('#cancel').hidden = true; }
  }
}

async function start() {
  $('#cancel').addEventListener('click', () => { if (running) running.abort(); });
  let index;
  try {
    index = await (await fetch('/v1', { cache: 'no-store' })).json();
  } catch (e) {
    setStatus('The service does not answer (' + e.message + ')');
    return;
  }
  const nav = $('#reads');
  for (const endpoint of index.endpoints) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = endpoint.title;
    button.dataset.read = endpoint.name;
    button.addEventListener('click', () => read(endpoint));
    nav.appendChild(button);
  }
  setStatus('Choose a card kind.');
  const auto = index.endpoints.find((e) => e.name === document.body.dataset.autoread);
  if (auto) read(auto);
}

start();
)";

}  // namespace serve
