// The workbench page: dictation, full screen, upload and the paired kits. The application
// provides window.webkit.messageHandlers; in a plain browser the features that need it say so.
"use strict";

const $ = (id) => document.getElementById(id);

// Resolved on each use: the application defines the handlers before any page script runs.
function handler(name) {
  return window.webkit?.messageHandlers?.[name];
}

function post(name, body) {
  const target = handler(name);
  if (!target) return false;
  target.postMessage(body);
  return true;
}

// ---- Announcements ---------------------------------------------------------------------------

// Tells a screen reader `text` now. The new alert element replaces the last one, so that the page
// keeps no trail of old announcements.
function announce(text) {
  if (!text) return;
  const alert = document.createElement("p");
  alert.setAttribute("role", "alert");
  alert.textContent = text;
  $("announcer").replaceChildren(alert);
}

// ---- Dictation -------------------------------------------------------------------------------

const dictation = {
  state: "",
  // States in which a session is running and "stop" ends it.
  running: new Set(["requesting", "listening"]),
  count: 0,
};

// The button is one toggle with a fixed name: pressed while a session runs. While the session
// stops it does nothing, but stays enabled so that it keeps the keyboard focus.
function renderDictationButton() {
  const button = $("dictation-button");
  const stopping = dictation.state === "stopping";
  const running = dictation.running.has(dictation.state);
  button.setAttribute("aria-pressed", String(running || stopping));
  button.dataset.action = stopping ? "" : running ? "stop" : "start";
  if (stopping) button.setAttribute("aria-disabled", "true");
  else button.removeAttribute("aria-disabled");
  button.disabled = !handler("speechInput");
}

// What a screen reader is told of one event, given the state before it; "" for nothing. Partial
// transcripts are not announced: they stay readable in the transcript.
function announcement(event, before) {
  const heard = typeof event.transcript === "string" ? event.transcript.trim() : "";
  const message = typeof event.message === "string" ? event.message : "";
  switch (event.state) {
    case "listening":
      return before === "listening" ? "" : "Listening.";
    case "idle":
      if (event.final !== true) return "Dictation stopped.";
      return heard === "" ? "Dictation stopped. Nothing was recognised."
                          : `Dictation stopped. Transcript: ${heard}`;
    case "error":
      return heard === "" ? message : `${message} Transcript: ${heard}`;
    case "unavailable":
      return message;
    default:
      return "";
  }
}

function logEvent(event) {
  const item = document.createElement("li");
  let line;
  try {
    line = JSON.stringify(event);
  } catch {
    line = String(event);
  }
  item.textContent = line === undefined ? String(event) : line;
  const log = $("event-log");
  log.append(item);
  log.scrollTop = log.scrollHeight;
  dictation.count += 1;
  $("event-count").textContent = `${dictation.count} event${dictation.count === 1 ? "" : "s"}`;
}

// Called by the application with one dictation event: {state, message?, transcript?, final?}.
window.orvelleSpeechInput = (event) => {
  logEvent(event);
  if (event === null || typeof event !== "object" || typeof event.state !== "string") return;

  const before = dictation.state;
  dictation.state = event.state;
  const stateLabel = $("dictation-state");
  stateLabel.textContent = event.state;
  stateLabel.dataset.state = event.state;

  $("dictation-message").textContent = typeof event.message === "string" ? event.message : "";

  const transcript = $("transcript");
  const kind = $("transcript-kind");
  if (event.state === "requesting") {
    transcript.textContent = "";
    transcript.dataset.final = "false";
    kind.textContent = "Transcript";
  }
  if (typeof event.transcript === "string") {
    const final = event.final === true;
    transcript.textContent = event.transcript;
    transcript.dataset.final = String(final);
    kind.textContent = final ? "Final transcript" : "Live transcript";
    if (final && event.transcript.trim() !== "") addToNotes(event.transcript.trim());
  }
  renderDictationButton();
  announce(announcement(event, before));
};

function addToNotes(text) {
  const notes = $("notes");
  const before = notes.value;
  notes.value = before === "" || /\s$/.test(before) ? before + text : `${before} ${text}`;
}

function setUpDictation() {
  const button = $("dictation-button");
  button.addEventListener("click", () => {
    if (button.dataset.action) post("speechInput", button.dataset.action);
  });
  if (!handler("speechInput")) {
    const note = $("dictation-note");
    note.textContent = "Dictation works when this page is opened in the Orvelle app.";
    note.hidden = false;
  }
  renderDictationButton();
}

// ---- Full screen -----------------------------------------------------------------------------

function setUpFullscreen() {
  const button = $("fullscreen-button");
  button.addEventListener("click", () => post("toggleFullscreen", "toggle"));
  if (!handler("toggleFullscreen")) {
    button.disabled = true;
    const note = $("fullscreen-note");
    note.textContent = "Full screen works when this page is opened in the Orvelle app.";
    note.hidden = false;
  }
}

// ---- Upload ----------------------------------------------------------------------------------

const uploadLimit = 10 * 1024 * 1024;

function formatSize(bytes) {
  const exact = `${bytes.toLocaleString("en-US")} byte${bytes === 1 ? "" : "s"}`;
  if (bytes < 1024) return exact;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${exact} (${value.toFixed(1)} ${units[unit]})`;
}

// Shows and announces how an upload ended.
function uploadEnded(text) {
  $("upload-status").textContent = text;
  announce(text);
}

async function sendUpload(file) {
  const status = $("upload-status");
  if (file.size > uploadLimit) {
    uploadEnded("This file is larger than 10 MiB, so it was not sent.");
    return;
  }
  status.textContent = "Sending…";
  try {
    const response = await fetch("/upload", {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      body: file,
    });
    if (!response.ok) throw new Error(`status ${response.status}`);
    const answer = await response.json();
    status.dataset.bytes = String(answer.bytes);
    uploadEnded(`The kit service received ${formatSize(answer.bytes)}.`);
  } catch (error) {
    uploadEnded(`The upload failed (${error.message}).`);
  }
}

function setUpUpload() {
  const input = $("upload");
  input.addEventListener("change", () => {
    const result = $("upload-result");
    const file = input.files[0];
    $("upload-status").textContent = "";
    if (!file) {
      result.textContent = "";
      delete result.dataset.name;
      delete result.dataset.size;
      return;
    }
    result.textContent = `${file.name} — ${formatSize(file.size)}`;
    result.dataset.name = file.name;
    result.dataset.size = String(file.size);
    sendUpload(file);
  });
}

// ---- Paired kits -----------------------------------------------------------------------------

// Shows whether the service answers; returns the text to announce: the new status when it
// changed, else "".
function setConnected(connected) {
  const status = $("service-status");
  const changed = status.dataset.connected !== String(connected);
  status.dataset.connected = String(connected);
  status.textContent = connected ? "Connected to the kit service" : "The kit service is not answering";
  return changed ? `${status.textContent}.` : "";
}

function kitCount(count) {
  if (count === 0) return "No kits paired yet.";
  return `${count} paired kit${count === 1 ? "" : "s"}.`;
}

// `asked`: the user pressed Refresh, and hears how many kits there are.
async function refreshKits(asked) {
  const list = $("kits");
  try {
    const response = await fetch("/kits.json", { cache: "no-store" });
    if (!response.ok) throw new Error(`status ${response.status}`);
    const kits = await response.json();
    list.replaceChildren(
      ...kits.map((kit) => {
        const item = document.createElement("li");
        const host = document.createElement("span");
        host.className = "kit-host";
        host.textContent = kit.host;
        const name = document.createElement("code");
        name.className = "kit-name";
        name.textContent = kit.name;
        item.append(host, name);
        return item;
      }),
    );
    $("kits-empty").hidden = kits.length !== 0;
    const news = [setConnected(true), asked === true ? kitCount(kits.length) : ""];
    announce(news.filter((part) => part !== "").join(" "));
  } catch {
    announce(setConnected(false));
  }
  list.dataset.loaded = "true";
}

function setUpKits() {
  $("kits-refresh").addEventListener("click", () => refreshKits(true));
  refreshKits();
}

setUpDictation();
setUpFullscreen();
setUpUpload();
setUpKits();
