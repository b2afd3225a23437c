// Tessaline desktop dashboard: a small client-side app on top of the native bridge.
// Every command may be missing in a given build of the app, so each panel copes with a
// rejected call on its own and the rest of the page keeps working.

const bridge = window.tessaline ?? null;

class BridgeMissing extends Error {
  constructor() {
    super("desktop bridge not available");
    this.name = "BridgeMissing";
  }
}

// Answers to the questions index.html asked before this module loaded; each is used once.
const early = window.tessalineEarly ?? {};

function invoke(command, args = {}) {
  if (!bridge) return Promise.reject(new BridgeMissing());
  if (Object.hasOwn(early, command) && Object.keys(args).length === 0) {
    const answer = early[command];
    delete early[command];
    return answer;
  }
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Several views show the same answers; share one call until the user asks for a refresh.
const cache = new Map();

function load(command, { fresh = false } = {}) {
  if (fresh || !cache.has(command)) {
    const pending = invoke(command);
    cache.set(command, pending);
    // A failed call is not kept, so visiting the page again retries it.
    pending.catch(() => {
      if (cache.get(command) === pending) cache.delete(command);
    });
  }
  return cache.get(command);
}

// How the bridge refuses a command that this build of the app lacks or does not grant.
const NOT_PROVIDED = /^command \S+ (not (found|allowed)\b|is not available in this build)/;

function describeError(err) {
  if (err instanceof BridgeMissing) {
    return { kind: "unavailable", title: "Not available here", detail: "Open the Tessaline app to see this." };
  }
  const message = (err && err.message) || String(err ?? "Unknown error");
  if (NOT_PROVIDED.test(message)) {
    return { kind: "unavailable", title: "Not available yet", detail: "This version of the app does not provide it." };
  }
  return { kind: "error", title: "Could not load", detail: message };
}

// The text a rejected call came back with, unchanged: the bridge rejects with the text itself.
function errorText(err) {
  if (typeof err === "string") return err;
  return (err && err.message) || String(err ?? "Unknown error");
}

// ---------- small DOM helpers ----------

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

function setField(name, value) {
  const empty = value == null || value === "" || value === "—";
  for (const el of $$(`[data-field="${name}"]`)) {
    el.textContent = empty ? "—" : value;
    el.toggleAttribute("data-empty", empty);
  }
}

function setNote(name, text, tone = "") {
  const el = $(`[data-note="${name}"]`);
  el.textContent = text;
  el.dataset.tone = tone;
}

function setSummary(name, text, tone = "") {
  for (const el of $$(`[data-summary="${name}"]`)) {
    el.textContent = text;
    el.dataset.tone = tone;
  }
}

function setPill(name, text, tone) {
  const el = $(`[data-summary-pill="${name}"]`);
  if (!el) return;
  el.hidden = !text;
  el.textContent = text ?? "";
  el.dataset.tone = tone ?? "";
}

function setPanelState(name, state, info) {
  const panel = $(`[data-panel="${name}"]`);
  panel.dataset.state = state;
  if (state === "error" || state === "unavailable") {
    // Values from an earlier answer would read as current; show none rather than stale ones.
    for (const el of $$("[data-field]", panel)) {
      el.textContent = "—";
      el.toggleAttribute("data-empty", true);
    }
  }
  const status = $(".panel-state", panel);
  status.replaceChildren();
  if (state === "loading") {
    status.textContent = "Loading…";
  } else if (info) {
    const title = document.createElement("strong");
    title.textContent = info.title;
    status.append(title, document.createTextNode(info.detail));
  }
}

// Overview tiles are narrow; they get the gist and the page itself has the detail.
const tileText = (info) => (info.kind === "error" ? "Could not load" : "Not available");

const yesNo = (value) => (value === true ? "Yes" : value === false ? "No" : "—");

function formatTime(text) {
  if (!text) return "—";
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// ---------- app identity ----------

async function loadIdentity() {
  const [name, version, identifier, platform] = await Promise.allSettled([
    invoke("core:app:name"),
    invoke("core:app:version"),
    invoke("core:app:identifier"),
    invoke("platform"),
  ]);
  const value = (result, fallback) => (result.status === "fulfilled" && result.value ? String(result.value) : fallback);
  const productName = value(name, "Tessaline");
  setField("app-name", productName);
  setField("app-version", value(version, "—"));
  setField("app-identifier", value(identifier, ""));
  setField("platform", platformName(value(platform, "—")));
  document.title = productName;
  return [name, version, identifier, platform].some((r) => r.status === "fulfilled");
}

// The platform as its makers spell it; an unknown one as the app gave it.
const PLATFORM_NAMES = { macos: "macOS", linux: "Linux", windows: "Windows", ios: "iOS", android: "Android" };

function platformName(platform) {
  return Object.hasOwn(PLATFORM_NAMES, platform) ? PLATFORM_NAMES[platform] : platform;
}

// ---------- sidebar ----------

// The sidebar's labels are hidden in a narrow window: only then do its links carry a tooltip.
const narrowWindow = window.matchMedia("(max-width: 680px)");

function syncNavTooltips() {
  for (const link of $$(".nav a")) {
    if (narrowWindow.matches) link.title = link.textContent.trim();
    else link.removeAttribute("title");
  }
}

// ---------- theme ----------

const systemDark = window.matchMedia("(prefers-color-scheme: dark)");

async function syncTheme() {
  let theme = null;
  try {
    theme = await invoke("core:window:theme");
  } catch {
    // Without a window theme the system preference alone decides.
  }
  if (theme !== "light" && theme !== "dark") theme = systemDark.matches ? "dark" : "light";
  document.documentElement.dataset.theme = theme;
  setField("theme", theme === "dark" ? "Dark" : "Light");
}

// ---------- error texts ----------

// What went wrong, in the user's words, from the text the app rejected with. The app's own text
// is shown beside it unchanged: it is what a bug report or a search needs.
const CAUSES = [
  // The app's own prefixes first: they say which step failed, whatever words follow them.
  [/^checksum mismatch:/, "The downloaded file is not the one the SHA-256 describes, so nothing was installed."],
  [/^kept the previous agent:/, "The new agent did not start, so the previous one was put back and started again."],
  [/^install binary:/, "The new agent could not be put in place."],
  [/^http client:/, "The app could not start a download."],
  [/^the agent is not installed$/, "The agent is not installed yet."],
  [/^HOME is not set$/, "The app cannot find your home folder."],
  [/^launchctl .*is the daemon installed/, "The system could not start the agent; it may not be installed or set up."],
  [/launchctl/, "The system's service manager did not do what was asked."],
  [/^refused a redirect from https to http/, "The server tried to move the download off a secure connection."],
  [/^download failed: HTTP 404\b/, "The server has no file at that address."],
  [/^download failed: HTTP 40[13]\b/, "The server refused the download."],
  [/^download failed: HTTP 5\d\d\b/, "The server had a problem and sent no file."],
  [/^download failed: HTTP \d+/, "The server did not send the file."],
  // Then what the network said, wherever it stands in the text.
  [/resolve (host|proxy)/i, "The server's name could not be found."],
  [/(timed out|timeout)/i, "The server took too long to answer."],
  [/(couldn't connect|could not connect|connection refused|failed to connect)/i, "The server could not be reached."],
  [/(SSL|certificate|TLS)/, "A secure connection to the server could not be made."],
  [/(invalid URL|unsupported URL scheme)/, "The address is not a usable http or https URL."],
  [/^download failed:/, "The download did not complete."],
  [/\(os error 2\)$/, "A file or folder it needs is missing."],
  [/\(os error 13\)$/, "Permission was denied."],
  [/\(os error 28\)$/, "The disk is full."],
  [/\(os error 30\)$/, "The disk is read-only."],
];

function errorCause(text, fallback) {
  if (NOT_PROVIDED.test(text)) return "This version of the app cannot do this.";
  for (const [pattern, cause] of CAUSES) if (pattern.test(text)) return cause;
  return fallback;
}

// Cancel answers with "cancelled", possibly after the step it interrupted ("download failed: ").
const isCancelled = (text) => /(^|: )cancelled$/.test(text);

// The note shows the cause in words, then the app's own text beside it.
function setErrorNote(name, err, fallback) {
  const text = errorText(err);
  const el = $(`[data-note="${name}"]`);
  const cause = document.createElement("span");
  cause.className = "note-cause";
  cause.dataset.part = "cause";
  cause.textContent = errorCause(text, fallback);
  const detail = document.createElement("span");
  detail.className = "note-detail mono";
  detail.dataset.part = "detail";
  detail.textContent = text;
  el.replaceChildren(cause, " ", detail);
  el.dataset.tone = "error";
}

// The Agent page's notes that can hold an error; a later success anywhere on it makes them stale.
const AGENT_NOTES = ["daemon-action", "install-daemon", "pair-daemon", "logs"];

function clearAgentErrors() {
  for (const name of AGENT_NOTES) {
    const el = $(`[data-note="${name}"]`);
    if (el.dataset.tone === "error") setNote(name, "");
  }
}

// ---------- agent ----------

// What each state means to someone who has never heard of launchd.
const DAEMON_STATES = {
  running: { word: "Running", tone: "ok", line: "" },
  "crash-looping": {
    word: "Crash-looping",
    tone: "err",
    line: "It keeps exiting soon after it starts, and is started again each time. Its logs say why.",
  },
  waiting: { word: "Waiting to restart", tone: "warn", line: "It exited; it will be started again in a moment." },
  stopped: { word: "Stopped", tone: "warn", line: "It is set up but not running. Start runs it." },
  "not loaded": {
    word: "Not set up",
    tone: "warn",
    line: "It is installed but not set up to run. Start sets it up and runs it.",
  },
  "not installed": { word: "Not installed", tone: "", line: "Install it below to run tools on this machine." },
  // An app from before status had a state says only whether the job is loaded.
  loaded: { word: "Loaded", tone: "", line: "This version of the app does not say whether it is running." },
};

// The state key shown for an answer of check_daemon_status or a "daemon-status-changed" event.
function daemonState(status) {
  if (status.installed !== true) return "not installed";
  if (typeof status.state === "string" && Object.hasOwn(DAEMON_STATES, status.state)) return status.state;
  return status.launch_agent_loaded === true ? "loaded" : "not loaded";
}

const ACTIVE_STATES = new Set(["running", "crash-looping", "waiting", "loaded"]);

// Which buttons can work now, and why the others cannot.
function daemonButtons(state) {
  if (state === "not installed") {
    const reason = "Install the agent first.";
    return { start: reason, restart: reason, stop: reason, logs: reason };
  }
  if (state === "running") return { start: "It is already running." };
  if (state === "crash-looping" || state === "waiting") {
    return { start: "It is started again by itself; Restart starts it now." };
  }
  if (state === "loaded") return {};
  const reason = "It is not running; Start runs it.";
  return { restart: reason, stop: reason };
}

const BUTTON_LABELS = { start: "Start", restart: "Restart", stop: "Stop", logs: "Show logs" };
const BUTTON_ACTIONS = { start: "start-daemon", restart: "restart-daemon", stop: "stop-daemon", logs: "open-logs" };

let daemonStatus = null;
let daemonBusy = false;

function applyDaemonButtons() {
  const reasons = daemonStatus ? daemonButtons(daemonState(daemonStatus)) : {};
  for (const [key, action] of Object.entries(BUTTON_ACTIONS)) {
    const button = $(`button[data-action="${action}"]`);
    const reason = reasons[key];
    // The reason shows in the line under the buttons, which the button points to: no tooltip.
    button.disabled = daemonBusy || Boolean(reason);
  }
  $('[data-action="refresh-daemon"]').disabled = daemonBusy;
  // One short line under the buttons: the reason alone when every button shares it.
  const byReason = new Map();
  for (const [key, reason] of Object.entries(reasons)) {
    if (!byReason.has(reason)) byReason.set(reason, []);
    byReason.get(reason).push(BUTTON_LABELS[key]);
  }
  const lines = [...byReason].map(([reason, labels]) =>
    labels.length === Object.keys(BUTTON_ACTIONS).length ? reason : `${joinWords(labels)}: ${reason}`,
  );
  $("#daemon-reasons").textContent = lines.join(" ");
}

function joinWords(words) {
  return words.length < 2 ? words.join("") : `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]}`;
}

// Names of the signals that are numbered alike on macOS and Linux.
const SIGNALS = { 1: "SIGHUP", 2: "SIGINT", 3: "SIGQUIT", 6: "SIGABRT", 9: "SIGKILL", 11: "SIGSEGV", 13: "SIGPIPE",
  14: "SIGALRM", 15: "SIGTERM" };

const clockTime = (ms) =>
  new Date(ms).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const isTime = (value) => typeof value === "number" && Number.isFinite(value);

// "exit code 1", "signal 9 (SIGKILL)"; null when no exit was seen.
function exitText(lastExit) {
  if (!lastExit || typeof lastExit !== "object") return null;
  if (Number.isInteger(lastExit.signal)) {
    const name = SIGNALS[lastExit.signal];
    return `killed by signal ${lastExit.signal}${name ? ` (${name})` : ""}`;
  }
  if (!Number.isInteger(lastExit.code)) return null;
  return lastExit.code === 0 ? "exited normally (code 0)" : `exit code ${lastExit.code}`;
}

const capitalise = (text) => text.charAt(0).toUpperCase() + text.slice(1);

// "14:05" today, "15 Dec, 14:05" before: a moment rather than a duration, so an idle window never
// has to repaint to keep it true.
function sinceText(ms, now = new Date()) {
  const at = new Date(ms);
  const time = at.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  if (at.toDateString() === now.toDateString()) return time;
  const sameYear = at.getFullYear() === now.getFullYear();
  const date = at.toLocaleDateString(undefined, sameYear ? { day: "numeric", month: "short" }
    : { day: "numeric", month: "short", year: "numeric" });
  return `${date}, ${time}`;
}

const runningSince = (status) =>
  daemonState(status) === "running" && isTime(status.started_at) ? status.started_at : null;

// Milliseconds until the next local midnight, when "14:05" would start to mean another day.
function untilMidnight(now = new Date()) {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return next.getTime() - now.getTime() + 1_000;
}

let midnightTimer = 0;

// Redrawn on every status and at midnight only, and never while the window is hidden.
function drawRunningSince() {
  clearTimeout(midnightTimer);
  midnightTimer = 0;
  const since = daemonStatus ? runningSince(daemonStatus) : null;
  setField("daemon-since", since == null ? "—" : sinceText(since));
  drawAgentTileDetail();
  if (since != null && !document.hidden) midnightTimer = setTimeout(drawRunningSince, untilMidnight());
}

// "running 1.2.3, installed 1.2.4 — restart to use the new one", or null when they agree.
function versionMismatch(status) {
  const running = status.running_version;
  const installed = status.version;
  if (typeof running !== "string" || typeof installed !== "string" || running === "" || installed === "") return null;
  if (running === installed || daemonState(status) === "not installed") return null;
  return `running ${running}, installed ${installed} — restart to use the new one`;
}

function drawAgentTileDetail() {
  const detail = $('[data-summary-detail="agent"]');
  if (!daemonStatus) {
    detail.textContent = "The background agent";
    return;
  }
  const status = daemonStatus;
  const state = daemonState(status);
  const parts = [];
  if (state === "not installed") parts.push("Install it from the Agent page");
  else if (state === "stopped" || state === "not loaded") parts.push("Start it from the Agent page");
  const since = runningSince(status);
  if (since != null) parts.push(`Agent running since ${sinceText(since)}`);
  if (state !== "not installed" && status.paired === false) parts.push("not paired");
  if (state === "crash-looping" || state === "waiting") {
    const exit = exitText(status.last_exit);
    if (exit) parts.push(exit);
    if (Number.isInteger(status.runs)) parts.push(`${status.runs} ${status.runs === 1 ? "start" : "starts"}`);
  }
  detail.textContent = parts.length ? capitalise(parts.join(" · ")) : "The background agent";
}

function runsText(runs) {
  if (!Number.isInteger(runs)) return "—";
  if (runs === 0) return "Not yet";
  return runs === 1 ? "Once" : `${runs} times`;
}

// For the Last exit field: "None seen" only when the app said so (null), a dash when it said nothing.
function lastExitText(lastExit) {
  const exit = exitText(lastExit);
  if (!exit) return lastExit === null ? "None seen" : "—";
  return capitalise(exit) + (isTime(lastExit.seen_at) ? `, at ${clockTime(lastExit.seen_at)}` : "");
}

function showDaemonStatus(status) {
  daemonStatus = status;
  const state = daemonState(status);
  const view = DAEMON_STATES[state];
  setField("daemon-state", view.word);
  const line = $("[data-state-line]");
  line.textContent = view.line;
  line.hidden = !view.line;
  line.dataset.tone = view.tone;
  setField("daemon-pid", Number.isInteger(status.pid) ? String(status.pid) : "—");
  setField("daemon-runs", runsText(status.runs));
  setField("daemon-last-exit", lastExitText(status.last_exit));
  setField("daemon-installed", yesNo(status.installed));
  setField("daemon-version", status.version || (status.installed ? "Unknown" : "—"));
  setField("daemon-paired", yesNo(status.paired));
  setField("daemon-id", status.daemon_id || "—");
  const mismatch = versionMismatch(status);
  for (const el of $$("[data-mismatch]")) {
    el.textContent = mismatch ?? "";
    el.hidden = !mismatch;
  }
  setPill("agent", view.word, view.tone);
  setSummary("agent", view.word, view.tone);
  $('[data-panel="daemon"]').dataset.daemonState = state;
  setPanelState("daemon", "ready");
  applyDaemonButtons();
  drawRunningSince();
}

// Status answers and events can cross: an answer to a call made before the latest event is older
// than what the page shows already.
let statusEvents = 0;

async function renderDaemon({ fresh = false } = {}) {
  const eventsBefore = statusEvents;
  if (!daemonStatus) setPanelState("daemon", "loading");
  try {
    const status = (await load("check_daemon_status", { fresh })) ?? {};
    if (statusEvents !== eventsBefore) return;
    showDaemonStatus(status);
  } catch (err) {
    if (statusEvents !== eventsBefore) return;
    daemonStatus = null;
    const info = describeError(err);
    // The app's own words, whatever the heading says.
    if (!(err instanceof BridgeMissing)) info.detail = errorText(err);
    setPanelState("daemon", info.kind, info);
    setPill("agent", null);
    setSummary("agent", tileText(info), "quiet");
    for (const el of $$("[data-mismatch]")) el.hidden = true;
    $("[data-state-line]").hidden = true;
    applyDaemonButtons();
    drawRunningSince();
  }
}

function onDaemonStatus(payload) {
  if (!payload || typeof payload !== "object") return;
  statusEvents += 1;
  cache.set("check_daemon_status", Promise.resolve(payload));
  showDaemonStatus(payload);
}

// Start, restart and stop: one call each, its error shown with its cause, then a fresh status.
const daemonActions = {
  "start-daemon": {
    command: "start_daemon",
    busy: "Starting…",
    done: "Started.",
    fallback: "The agent did not start.",
  },
  "restart-daemon": {
    command: "restart_daemon",
    busy: "Restarting…",
    done: "Restart requested.",
    fallback: "The agent did not restart.",
  },
  "stop-daemon": { command: "stop_daemon", busy: "Stopping…", done: "Stopped.", fallback: "The agent did not stop." },
};

async function runDaemonAction(name) {
  const action = daemonActions[name];
  daemonBusy = true;
  applyDaemonButtons();
  setNote("daemon-action", action.busy);
  try {
    await invoke(action.command);
    clearAgentErrors();
    setNote("daemon-action", action.done, "ok");
  } catch (err) {
    setErrorNote("daemon-action", err, action.fallback);
  } finally {
    daemonBusy = false;
    applyDaemonButtons();
    renderDaemon({ fresh: true });
  }
}

// ---------- agent: logs ----------

function showLog(name, log) {
  const box = $(`[data-log="${name}"]`);
  const meta = $("[data-log-meta]", box);
  const lines = $("[data-log-lines]", box);
  if (!log || typeof log !== "object" || log.missing) {
    meta.textContent = log && log.path ? `Not written yet — ${log.path}` : "Not written yet";
    lines.textContent = "";
    lines.hidden = true;
    return;
  }
  // To the second: the agent may have written it moments ago, and again since.
  const when = isTime(log.modified_at)
    ? `Modified ${new Date(log.modified_at).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "medium" })}`
    : "Modification time unknown";
  meta.textContent = `${when} — ${log.path}`;
  const text = Array.isArray(log.lines) ? log.lines.map(String).join("\n") : "";
  lines.textContent = text || "(empty)";
  lines.hidden = false;
  // The newest lines are the interesting ones.
  lines.scrollTop = lines.scrollHeight;
}

async function renderLogs() {
  setPanelState("logs", "loading");
  try {
    const logs = (await invoke("read_daemon_logs", { lines: 200 })) ?? {};
    showLog("stdout", logs.stdout);
    showLog("stderr", logs.stderr);
    setPanelState("logs", "ready");
  } catch (err) {
    const info = describeError(err);
    const text = errorText(err);
    if (info.kind === "error") info.detail = `${errorCause(text, "The logs could not be read.")} ${text}`;
    else info.detail = "This version of the app cannot show the logs here; Open folder shows them.";
    setPanelState("logs", info.kind, info);
  }
}

function showLogs() {
  const card = $('[data-card="logs"]');
  card.hidden = false;
  renderLogs();
  card.scrollIntoView({ block: "nearest" });
}

async function openLogFolder(button) {
  button.disabled = true;
  try {
    await invoke("open_daemon_logs");
    setNote("logs", "");
  } catch (err) {
    setErrorNote("logs", err, "The folder could not be opened.");
  } finally {
    button.disabled = false;
  }
}

// ---------- agent: install ----------

const installStages = {
  downloading: "Downloading…",
  verified: "Checksum verified",
  installed_binary: "New executable in place",
  done: "Asking the daemon for its version…",
};

function formatBytes(count) {
  if (typeof count !== "number" || !Number.isFinite(count)) return "";
  if (count < 1024) return `${count} B`;
  const units = ["KB", "MB", "GB"];
  let value = count / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

// What a progress box may say: the bytes received always, the total and a percentage only when
// the total is known (and not already passed, which would make the percentage a guess).
function progressText(downloaded, total) {
  const got = typeof downloaded === "number" && downloaded >= 0 ? downloaded : 0;
  if (typeof total === "number" && total > 0 && got <= total) {
    return { text: `${formatBytes(got)} of ${formatBytes(total)} (${Math.floor((got * 100) / total)}%)`, got, total };
  }
  return { text: `${formatBytes(got)} received`, got, total: null };
}

function drawProgress(box, stage, downloaded, total, { complete = false } = {}) {
  const bar = $("progress", box);
  box.hidden = false;
  $("[data-progress-stage]", box).textContent = stage;
  const shown = progressText(downloaded, total);
  $("[data-progress-bytes]", box).textContent = shown.text;
  if (shown.total != null) {
    bar.max = shown.total;
    bar.value = shown.got;
  } else if (complete) {
    bar.max = 1;
    bar.value = 1;
  } else {
    // No length known: an indeterminate bar.
    bar.removeAttribute("value");
  }
}

// Progress comes once per downloaded chunk; the page draws the latest one per frame, and
// only while its own install call is waiting for the answer.
let installing = false;
let pendingProgress = null;

function showInstallProgress(progress) {
  // After "verified" the whole file is here, whatever the server said of its length.
  drawProgress(
    $('[data-progress="install"]'),
    installStages[progress.stage] ?? String(progress.stage ?? ""),
    progress.downloaded_bytes,
    progress.total_bytes,
    { complete: progress.stage !== "downloading" },
  );
}

function onInstallProgress(payload) {
  if (!installing || !payload || typeof payload !== "object") return;
  const first = pendingProgress === null;
  pendingProgress = payload;
  if (first) {
    requestAnimationFrame(() => {
      const latest = pendingProgress;
      pendingProgress = null;
      if (latest) showInstallProgress(latest);
    });
  }
}

function resetInstallProgress() {
  const box = $('[data-progress="install"]');
  box.hidden = true;
  $("progress", box).removeAttribute("value");
  $("[data-progress-stage]", box).textContent = "";
  $("[data-progress-bytes]", box).textContent = "";
}

const HEX64 = /^[0-9a-fA-F]{64}$/;

// A character as the user can find it again: itself when visible, else its code point.
function describeChar(ch) {
  const code = `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}`;
  return /[\p{L}\p{N}\p{P}\p{S}]/u.test(ch) ? `“${ch}”` : code;
}

// The digest as people paste it: white space around it dropped, either case. Gives {value}
// (64 lower-case hexadecimal digits) or {error} saying what is wrong with it.
function readChecksum(raw) {
  const text = raw.trim();
  if (text === "") return { error: "Enter the SHA-256 of the file first." };
  if (HEX64.test(text)) return { value: text.toLowerCase() };
  if (/\s/u.test(text)) {
    return { error: "The SHA-256 has a space or line break inside it. Paste only its 64 hexadecimal digits." };
  }
  const bad = [...text].find((ch) => !/[0-9a-fA-F]/.test(ch));
  if (bad) {
    return { error: `The SHA-256 may hold only the digits 0–9 and the letters a–f; it has ${describeChar(bad)}.` };
  }
  return { error: `The SHA-256 has ${text.length} hexadecimal digits; it needs 64.` };
}

async function installDaemon(form) {
  const button = form.querySelector("button[type=submit]");
  const cancel = $('[data-action="cancel-install"]');
  const field = form.elements.sha256;
  const downloadUrl = form.elements.downloadUrl.value;
  if (downloadUrl === "" || field.value.trim() === "") {
    setNote("install-daemon", "Enter the download URL and its SHA-256 first.", "error");
    return;
  }
  // Refused here, before a byte is downloaded; the app compares the digest exactly.
  const checksum = readChecksum(field.value);
  field.toggleAttribute("aria-invalid", Boolean(checksum.error));
  if (checksum.error) {
    setNote("install-daemon", checksum.error, "error");
    field.focus();
    return;
  }
  const sha256 = checksum.value;
  const deferRestart = form.elements.deferRestart.checked;
  button.disabled = true;
  cancel.hidden = false;
  cancel.disabled = false;
  form.setAttribute("aria-busy", "true");
  resetInstallProgress();
  setNote("install-daemon", "");
  installing = true;
  try {
    const version = await invoke("install_or_update_daemon", { downloadUrl, sha256, deferRestart });
    installing = false;
    pendingProgress = null;
    const box = $('[data-progress="install"]');
    if (!box.hidden) {
      $("[data-progress-stage]", box).textContent = "Done";
      const bar = $("progress", box);
      bar.max = 1;
      bar.value = 1;
    }
    clearAgentErrors();
    setNote(
      "install-daemon",
      version ? `Installed version ${version}.` : "Installed. The daemon did not report a version.",
      "ok",
    );
  } catch (err) {
    installing = false;
    pendingProgress = null;
    resetInstallProgress();
    if (isCancelled(errorText(err))) setNote("install-daemon", "Install cancelled; nothing was installed.");
    else setErrorNote("install-daemon", err, "The install did not complete.");
  } finally {
    button.disabled = false;
    cancel.hidden = true;
    form.removeAttribute("aria-busy");
    renderDaemon({ fresh: true });
  }
}

// A cancel answers at once; the operation it cancels then rejects with "cancelled" and its own
// handler says so. A cancel that fails leaves the operation running, and says why.
async function cancelOperation(button, command, note, fallback) {
  button.disabled = true;
  try {
    await invoke(command);
  } catch (err) {
    setErrorNote(note, err, fallback);
    button.disabled = false;
  }
}

// ---------- agent: pairing ----------

async function pairDaemon(form) {
  const button = form.querySelector("button[type=submit]");
  const tokenInput = form.elements.token;
  const daemonId = form.elements.daemonId.value;
  const token = tokenInput.value;
  if (daemonId === "" || token === "") {
    setNote("pair-daemon", "Enter the daemon ID and the pairing token first.", "error");
    return;
  }
  button.disabled = true;
  form.setAttribute("aria-busy", "true");
  setNote("pair-daemon", "Pairing…");
  // The token stays on screen no longer than the call needs it, whatever the outcome.
  tokenInput.value = "";
  try {
    await invoke("store_daemon_pairing", { daemonId, token });
    clearAgentErrors();
    setNote("pair-daemon", "Paired.", "ok");
  } catch (err) {
    setErrorNote("pair-daemon", err, "The pairing was not stored.");
  } finally {
    button.disabled = false;
    form.removeAttribute("aria-busy");
    renderDaemon({ fresh: true });
  }
}

// ---------- frontend updates ----------

async function renderFrontend({ fresh = false } = {}) {
  setPanelState("frontend", "loading");
  setPill("frontend", null);
  try {
    const info = (await load("get_frontend_info", { fresh })) ?? {};
    const fromCache = info.source === "cache";
    setField("fe-source", fromCache ? "Downloaded update" : "Built into the app");
    setField("fe-active", info.active_version || "Built-in");
    setField("fe-app", info.app_version);
    setField("fe-pending", info.pending_version || "None");
    setField("fe-generated", formatTime(info.active_generated_at));
    setField("fe-commit", info.source_commit ? String(info.source_commit).slice(0, 12) : "—");
    setField("fe-sha", info.sha256 ? `${String(info.sha256).slice(0, 16)}…` : "—");
    const sha = $('[data-field="fe-sha"]');
    sha.title = info.sha256 || "";
    if (info.pending_version) {
      setPill("frontend", "Update waiting", "ok");
    } else {
      setPill("frontend", fromCache ? "Downloaded" : "Built-in", "");
    }
    setSummary("frontend", info.active_version || (info.app_version ? `Built-in ${info.app_version}` : "Built-in"));
    setPanelState("frontend", "ready");
    renderHealth();
  } catch (err) {
    const info = describeError(err);
    setPanelState("frontend", info.kind, info);
    setSummary("frontend", tileText(info), "quiet");
  }
}

function showHealth(health) {
  const inUse = health.in_use ?? {};
  setField("health-in-use", inUse.source === "cache" ? `Downloaded ${inUse.version}` : `Built-in ${inUse.version ?? ""}`);
  setField(
    "health-trial",
    health.on_trial && health.trial
      ? `Yes: waiting for this dashboard to answer (start ${health.trial.starts} of 2)`
      : "No",
  );
  const rolled = health.rolled_back;
  setField("health-rolled-back", rolled ? `${rolled.version}: ${rolled.reason}` : "Nothing");
  const button = $('[data-action="use-builtin-frontend"]');
  button.disabled = inUse.source !== "cache";
  if (health.builtin_chosen) setNote("use-builtin-frontend", "You chose the built-in dashboard.", "ok");
}

async function renderHealth() {
  try {
    showHealth((await invoke("get_frontend_health")) ?? {});
  } catch (err) {
    setErrorNote("use-builtin-frontend", err, "The dashboard's health could not be read.");
  }
}

async function useBuiltinFrontend(button) {
  button.disabled = true;
  try {
    showHealth((await invoke("use_builtin_frontend")) ?? {});
    setNote("use-builtin-frontend", "The built-in dashboard is used from the next page load; this download is not offered again.", "ok");
    renderFrontend({ fresh: true });
  } catch (err) {
    button.disabled = false;
    setErrorNote("use-builtin-frontend", err, "Could not switch to the built-in dashboard.");
  }
}

function showUpdateReady(version) {
  const banner = $('[data-banner="update-ready"]');
  banner.textContent = version
    ? `Dashboard ${version} has been downloaded. It will be used the next time Tessaline starts.`
    : "A new dashboard has been downloaded. It will be used the next time Tessaline starts.";
  banner.hidden = false;
}

async function checkForUpdate(button) {
  const cancel = $('[data-action="cancel-update-check"]');
  button.disabled = true;
  button.textContent = "Checking…";
  cancel.hidden = false;
  cancel.disabled = false;
  setNote("check-update", "");
  try {
    const result = (await invoke("check_frontend_update")) ?? {};
    if (result.updated) {
      setNote("check-update", `Version ${result.version} is ready and will be used from the next start.`, "ok");
      showUpdateReady(result.version);
    } else {
      setNote("check-update", "No newer dashboard is available.", "");
    }
    renderFrontend({ fresh: true });
  } catch (err) {
    const info = describeError(err);
    if (isCancelled(errorText(err))) setNote("check-update", "Check cancelled.");
    else if (info.kind === "error") setErrorNote("check-update", err, "Could not check for updates.");
    else setNote("check-update", info.title);
  } finally {
    button.disabled = false;
    button.textContent = "Check for updates";
    cancel.hidden = true;
  }
}

// ---------- application updates ----------

// Progress arrives while a download runs; the page draws the latest one per frame, and only
// while its own install call waits for the answer.
let updating = false;
let pendingUpdateProgress = null;
const updateBox = () => $('[data-progress="app-update"]');

function showUpdateProgress(progress) {
  drawProgress(updateBox(), "Downloading…", progress.downloaded, progress.total);
}

function onUpdateProgress(payload) {
  if (!updating || !payload || typeof payload !== "object") return;
  const first = pendingUpdateProgress === null;
  pendingUpdateProgress = payload;
  if (first) {
    requestAnimationFrame(() => {
      const latest = pendingUpdateProgress;
      pendingUpdateProgress = null;
      if (latest && updating) showUpdateProgress(latest);
    });
  }
}

function updateButton(action) {
  return $(`button[data-action="${action}"]`);
}

function showAvailableUpdate(result) {
  const info = $('[data-app-update="info"]');
  info.hidden = false;
  $('[data-app-update="headline"]', info).textContent = `Version ${result.version} is available.`;
  $('[data-app-update="date"]', info).textContent = result.date ? formatTime(result.date) : "";
  $('[data-app-update="notes"]', info).textContent = result.notes ?? "";
}

async function checkAppUpdate(button) {
  button.disabled = true;
  updateButton("install-app-update").hidden = true;
  $('[data-app-update="info"]').hidden = true;
  setNote("app-update", "Checking…");
  try {
    const result = (await invoke("updater:check")) ?? {};
    if (result.available) {
      showAvailableUpdate(result);
      setNote("app-update", "");
      updateButton("install-app-update").hidden = false;
    } else {
      setNote("app-update", "Tessaline is up to date.", "ok");
    }
  } catch (err) {
    const info = describeError(err);
    if (info.kind === "error") setErrorNote("app-update", err, "Could not check for updates.");
    else setNote("app-update", info.title, "error");
  } finally {
    button.disabled = false;
  }
}

async function installAppUpdate(button) {
  const check = updateButton("check-app-update");
  const cancel = updateButton("cancel-app-update");
  button.disabled = true;
  check.disabled = true;
  cancel.hidden = false;
  cancel.disabled = false;
  setNote("app-update", "");
  const box = updateBox();
  box.hidden = false;
  $("progress", box).removeAttribute("value");
  $("[data-progress-stage]", box).textContent = "Starting…";
  $("[data-progress-bytes]", box).textContent = "0 B received";
  updating = true;
  try {
    const result = (await invoke("updater:download_and_install")) ?? {};
    updating = false;
    pendingUpdateProgress = null;
    $("[data-progress-stage]", box).textContent = "Verified and installed";
    const bar = $("progress", box);
    bar.max = 1;
    bar.value = 1;
    button.hidden = true;
    setNote("app-update", `Version ${result.installed} is installed. Restart Tessaline to use it.`, "ok");
    updateButton("restart-after-update").hidden = false;
  } catch (err) {
    updating = false;
    pendingUpdateProgress = null;
    box.hidden = true;
    if (isCancelled(errorText(err))) setNote("app-update", "Update cancelled; nothing was installed.");
    else setErrorNote("app-update", err, "The update was not installed.");
    button.disabled = false;
    check.disabled = false;
  } finally {
    cancel.hidden = true;
  }
}

async function restartAfterUpdate(button) {
  button.disabled = true;
  setNote("app-update", "Restarting…");
  try {
    // Never answered: the app relaunches into the new version and this page goes with it.
    await invoke("restart_app");
  } catch (err) {
    const info = describeError(err);
    setNote("app-update", info.kind === "error" ? `Could not restart: ${errorText(err)}` : info.title, "error");
    button.disabled = false;
  }
}

// ---------- links ----------

// Each arrival of tessaline: links while the page is open, newest first.
const receivedLinks = [];

function showCurrentLinks(urls) {
  const field = $('[data-field="links-current"]');
  const list = Array.isArray(urls) ? urls.map(String) : [];
  field.toggleAttribute("data-empty", list.length === 0);
  if (list.length === 0) {
    field.textContent = "None";
    return;
  }
  // One line each: a launch may bring several.
  field.replaceChildren(
    ...list.map((url) => {
      const line = document.createElement("div");
      line.textContent = url;
      return line;
    }),
  );
}

function drawReceivedLinks() {
  const items = receivedLinks.map(({ at, urls }) => {
    const item = document.createElement("li");
    const time = document.createElement("time");
    time.dateTime = at.toISOString();
    time.textContent = at.toLocaleTimeString();
    item.append(time);
    for (const url of urls) {
      const code = document.createElement("code");
      code.className = "mono";
      code.textContent = url;
      item.append(code);
    }
    return item;
  });
  $('[data-testid="links-received"]').replaceChildren(...items);
  $('[data-testid="links-none"]').hidden = receivedLinks.length > 0;
}

async function renderLinks() {
  setPanelState("links", "loading");
  try {
    showCurrentLinks(await invoke("deep-link:get_current"));
    setPanelState("links", "ready");
  } catch (err) {
    const info = describeError(err);
    setPanelState("links", info.kind, info);
  }
  drawReceivedLinks();
}

function onDeepLinks(payload) {
  if (!Array.isArray(payload)) return;
  const urls = payload.map(String);
  receivedLinks.unshift({ at: new Date(), urls });
  showCurrentLinks(urls);
  drawReceivedLinks();
  actOnLinks(urls);
}

// ---------- links that open pages ----------

// The pages a link, a notification or the status icon may ask for by name, and where each is.
// "about" is the About card at the end of Settings.
const PAGE_PATHS = {
  overview: "/",
  agent: "/agent",
  updates: "/updates",
  settings: "/settings",
  links: "/links",
  about: "/settings",
};

const PAGE_LIST = Object.keys(PAGE_PATHS).join(", ");

// tessaline://open/<page>: gives {page} or {reason}, the reason in words.
function readOpenLink(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return { reason: "It is not a link Tessaline can read." };
  }
  if (url.protocol !== "tessaline:") return { reason: "It is not a tessaline: link." };
  if (!/^tessaline:\/\//i.test(text) || url.host.toLowerCase() !== "open") {
    return { reason: "Tessaline opens only links of the form tessaline://open/<page>." };
  }
  if (url.username || url.password || url.port || url.search || url.hash || /[?#]/.test(text)) {
    return { reason: "It has more after the page name than Tessaline understands." };
  }
  const parts = url.pathname.split("/").slice(1);
  if (parts.length === 2 && parts[1] === "") parts.pop();  // one trailing slash is harmless
  if (parts.length > 1) return { reason: "It has more after the page name than Tessaline understands." };
  let page = parts[0] ?? "";
  try {
    page = decodeURIComponent(page);
  } catch {
    return { reason: "Its page name cannot be read." };
  }
  if (page === "") return { reason: `It names no page. The pages are ${PAGE_LIST}.` };
  if (!Object.hasOwn(PAGE_PATHS, page)) return { reason: `“${page}” is not a page of Tessaline. The pages are ${PAGE_LIST}.` };
  return { page };
}

// Shows `name`'s page, wherever the user is; unknown names are left alone.
function openPage(name) {
  if (!Object.hasOwn(PAGE_PATHS, name)) return false;
  navigate(PAGE_PATHS[name]);
  if (name === "about") {
    const card = $("#about");
    card.scrollIntoView({ block: "start" });
    card.focus({ preventScroll: true });
  }
  return true;
}

// Every link of one arrival: the pages it names are opened in turn (the last one stays), and
// what could not be opened is said above the page, with why.
function actOnLinks(urls) {
  const problems = [];
  for (const url of urls) {
    const link = readOpenLink(url);
    if (link.page) openPage(link.page);
    else problems.push({ url, reason: link.reason });
  }
  showLinkProblems(problems);
}

function showLinkProblems(problems) {
  const notice = $('[data-testid="link-notice"]');
  const items = problems.map(({ url, reason }) => {
    const item = document.createElement("li");
    const code = document.createElement("code");
    code.className = "mono";
    code.dataset.part = "url";
    code.textContent = url;
    const why = document.createElement("span");
    why.dataset.part = "reason";
    why.textContent = reason;
    item.append(code, " ", why);
    return item;
  });
  $("[data-link-problems]", notice).replaceChildren(...items);
  notice.hidden = problems.length === 0;
}

// The first launch's links are acted on once per run: the page may load again within the run (a
// reload, or the window bringing its page back), and must not jump to that page again then.
// Session storage lasts as long as the window's browsing session, which ends with the run.
const FIRST_LINKS_KEY = "tessaline.first-links-done";

function actOnFirstLinks(urls) {
  try {
    if (sessionStorage.getItem(FIRST_LINKS_KEY)) return;
    sessionStorage.setItem(FIRST_LINKS_KEY, "1");
  } catch {
    // Without the storage a reload may act on them again; that is all it costs.
  }
  if (Array.isArray(urls) && urls.length > 0) actOnLinks(urls.map(String));
}

// ---------- settings ----------

async function renderOrigin({ fresh = false } = {}) {
  setPanelState("origin", "loading");
  try {
    const origin = await load("get_dashboard_origin", { fresh });
    setField("origin", origin || "—");
    setSummary("origin", origin ? String(origin).replace(/^https?:\/\//, "") : "Not set");
    setPanelState("origin", "ready");
  } catch (err) {
    const info = describeError(err);
    setPanelState("origin", info.kind, info);
    setSummary("origin", tileText(info), "quiet");
  }
}

// What the settings file holds, the origin this run uses and the default: the field shows the
// first. get_dashboard_origin's answer is the API origin, which may be an override, so it is
// never put in the field, where a Save would write it back as the dashboard origin.
let storedOrigins = null;
let originTyped = false;

async function prefillOrigin({ fresh = false } = {}) {
  const form = $('[data-form="set-origin"]');
  if (!form) return;
  const input = form.elements.origin;
  try {
    storedOrigins = (await load("get_stored_dashboard_origin", { fresh })) ?? null;
  } catch {
    // An app without the command: the field starts empty and Use the default stays off.
    storedOrigins = null;
  }
  $('[data-action="use-default-origin"]').disabled = !storedOrigins?.default;
  if (storedOrigins?.default) input.placeholder = storedOrigins.default;
  // Not over what the user is typing.
  if (originTyped) return;
  input.value = typeof storedOrigins?.stored === "string" ? storedOrigins.stored : "";
  showOriginHint();
  showOriginWarning(input.value);
}

function showOriginHint() {
  const hint = $('[data-testid="origin-hint"]');
  const { stored, running } = storedOrigins ?? {};
  let text = "A change applies after Tessaline restarts.";
  if (stored === null && running) text = `Nothing is saved yet; this run uses ${running}. ${text}`;
  else if (typeof stored === "string" && running && stored !== running) {
    text = `Saved, and used from the next start; this run uses ${running}.`;
  }
  hint.textContent = text;
}

// An origin is a scheme, a host and perhaps a port: gives {origin} (its usual spelling) or
// {error} saying in words what is wrong with `text`.
function readOrigin(text) {
  const typed = text.trim();
  if (typed === "") return { error: "Enter an origin first, such as https://service.example." };
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(typed)) {
    return { error: `“${typed}” is not a web address: an origin starts with https:// or http://.` };
  }
  let url;
  try {
    url = new URL(typed);
  } catch {
    return { error: `“${typed}” is not a web address. An origin looks like https://service.example.` };
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    return { error: `Only http and https origins can be used; “${url.protocol}” is neither.` };
  }
  if (url.username || url.password) return { error: "An origin has no user name or password in it." };
  if (url.pathname !== "/" || url.search || url.hash || /[?#]/.test(typed.replace(/^[^/]*\/\/[^/?#]*/, ""))) {
    return { error: `An origin ends after the host${url.port ? " and port" : ""}: use ${url.origin}.` };
  }
  return { origin: url.origin };
}

function showOriginWarning(text) {
  const warning = $('[data-testid="origin-warning"]');
  const read = text.trim() === "" ? null : readOrigin(text);
  const plain = read && read.origin && read.origin.startsWith("http:");
  warning.hidden = !plain;
  warning.textContent = plain
    ? "Plain http is not encrypted: anyone on the network can read and change what Tessaline sends, the agent's traffic included. Use it only for a service on this computer or a test network."
    : "";
}

async function storeOrigin(origin, button, done) {
  button.disabled = true;
  try {
    await invoke("set_dashboard_origin", { origin });
    originTyped = false;
    cache.delete("get_stored_dashboard_origin");
    await prefillOrigin({ fresh: true });
    setNote("set-origin", done, "ok");
  } catch (err) {
    const info = describeError(err);
    setNote("set-origin", info.kind === "error" ? `Could not save: ${errorText(err)}` : info.title, "error");
  } finally {
    button.disabled = false;
  }
}

async function saveOrigin(form) {
  const input = form.elements.origin;
  // Refused here, before anything is saved: the app stores whatever text it is given.
  const read = readOrigin(input.value);
  input.toggleAttribute("aria-invalid", Boolean(read.error));
  if (read.error) {
    setNote("set-origin", read.error, "error");
    input.focus();
    return;
  }
  input.value = read.origin;
  showOriginWarning(read.origin);
  await storeOrigin(read.origin, form.querySelector("button[type=submit]"),
    `Saved ${read.origin}. Restart Tessaline to use it.`);
}

async function useDefaultOrigin(button) {
  const origin = storedOrigins?.default;
  if (!origin) return;
  const input = $('[data-form="set-origin"]').elements.origin;
  input.value = origin;
  input.removeAttribute("aria-invalid");
  showOriginWarning(origin);
  await storeOrigin(origin, button, `Saved the default, ${origin}. Restart Tessaline to use it.`);
}

document.addEventListener("input", (event) => {
  if (event.target.id !== "origin-input") return;
  originTyped = true;
  event.target.removeAttribute("aria-invalid");
  if ($('[data-note="set-origin"]').dataset.tone === "error") setNote("set-origin", "");
  showOriginWarning(event.target.value);
});

async function restartApp(button) {
  button.disabled = true;
  setNote("set-origin", "Restarting…");
  try {
    // Never answered: the app relaunches and this page goes with it.
    await invoke("restart_app");
  } catch (err) {
    const info = describeError(err);
    setNote("set-origin", info.kind === "error" ? `Could not restart: ${info.detail}` : info.title, "error");
    button.disabled = false;
  }
}

async function setWindowMode(compact) {
  try {
    await invoke("set_auth_window_mode", { compact });
    setNote("window-mode", compact ? "Showing the sign-in layout." : "");
  } catch (err) {
    const info = describeError(err);
    setNote("window-mode", info.kind === "error" ? `Could not change the window: ${info.detail}` : info.title, "error");
  }
}

const forms = {
  "set-origin": (form) => saveOrigin(form),
  "install-daemon": (form) => installDaemon(form),
  "pair-daemon": (form) => pairDaemon(form),
};

document.addEventListener("submit", (event) => {
  const form = event.target.closest("form[data-form]");
  const submit = form && forms[form.dataset.form];
  if (!submit) return;
  event.preventDefault();
  submit(form);
});

// ---------- settings: start at login ----------

function showLoginItems(items) {
  for (const input of $$("input[data-login-item]")) {
    input.checked = items?.[input.dataset.loginItem] === true;
  }
}

async function renderLoginItems() {
  const inputs = $$("input[data-login-item]");
  for (const input of inputs) input.disabled = true;
  try {
    showLoginItems(await invoke("get_login_items"));
    setPanelState("login-items", "ready");
    for (const input of inputs) input.disabled = false;
  } catch (err) {
    const info = describeError(err);
    if (!(err instanceof BridgeMissing)) info.detail = errorText(err);
    setPanelState("login-items", info.kind, info);
  }
}

// The switch shows what is on disk after the change, whatever was asked for.
async function setLoginItem(input) {
  const inputs = $$("input[data-login-item]");
  const wanted = input.checked;
  for (const each of inputs) each.disabled = true;
  setNote("login-items", "");
  try {
    showLoginItems(await invoke("set_login_item", { item: input.dataset.loginItem, enabled: wanted }));
  } catch (err) {
    input.checked = !wanted;
    setErrorNote("login-items", err, "The change could not be saved.");
  } finally {
    for (const each of inputs) each.disabled = false;
  }
}

document.addEventListener("change", (event) => {
  const input = event.target.closest("input[data-login-item]");
  if (input) setLoginItem(input);
});

// ---------- agent: removal and diagnostics ----------

function askToRemoveAgent(show) {
  $('[data-confirm="remove-agent"]').hidden = !show;
  $('[data-action="remove-agent"]').disabled = show;
  if (show) {
    $("input[data-remove-logs]").checked = false;
    setNote("remove-agent", "");
    $('[data-action="cancel-remove-agent"]').focus();
  }
}

async function removeAgent(button) {
  const keepLogs = !$("input[data-remove-logs]").checked;
  button.disabled = true;
  $('[data-action="cancel-remove-agent"]').disabled = true;
  daemonBusy = true;
  applyDaemonButtons();
  setNote("remove-agent", "Removing…");
  try {
    await invoke("remove_daemon", { keepLogs });
    clearAgentErrors();
    setNote("remove-agent", keepLogs ? "The agent was removed. Its logs were kept." : "The agent was removed.", "ok");
  } catch (err) {
    // The app says which step failed and what it had done by then.
    setErrorNote("remove-agent", err, "The agent was not removed completely.");
  } finally {
    button.disabled = false;
    $('[data-action="cancel-remove-agent"]').disabled = false;
    askToRemoveAgent(false);
    daemonBusy = false;
    renderDaemon({ fresh: true });
  }
}

async function copyDiagnostics(button) {
  button.disabled = true;
  setNote("copy-diagnostics", "Copying…");
  try {
    await invoke("copy_diagnostics");
    setNote("copy-diagnostics", "Copied to the clipboard.", "ok");
  } catch (err) {
    setErrorNote("copy-diagnostics", err, "The diagnostics could not be copied.");
  } finally {
    button.disabled = false;
  }
}

// ---------- routing ----------

// Each gives a promise that settles once its page shows the answers (or their errors).
// The daemon's status is asked afresh each time a page showing it is shown, except the first
// view, which uses the answer index.html asked for early.
let firstPageShown = true;

// ---------- preferences ----------

// The switches show what the app has stored; each change is saved at once and the switches
// then show the app's answer.
function showPreferences(preferences) {
  const values = { notifications: preferences?.notifications, updateCheck: preferences?.update_check };
  for (const input of $$("[data-preference]")) {
    const value = values[input.dataset.preference];
    input.checked = value !== false;
    input.disabled = typeof value !== "boolean";
  }
}

async function renderPreferences() {
  try {
    showPreferences(await invoke("get_preferences"));
    setNote("preferences", "");
  } catch (err) {
    showPreferences(null);
    const info = describeError(err);
    setNote("preferences", info.kind === "error" ? `Could not load: ${info.detail}` : info.detail, "error");
  }
}

async function savePreference(input) {
  const inputs = $$("[data-preference]");
  for (const el of inputs) el.disabled = true;
  try {
    showPreferences(await invoke("set_preferences", { [input.dataset.preference]: input.checked }));
    setNote("preferences", "");
  } catch (err) {
    input.checked = !input.checked;
    for (const el of inputs) el.disabled = false;
    setNote("preferences", `Could not save: ${errorText(err)}`, "error");
  }
}

document.addEventListener("change", (event) => {
  const input = event.target.closest?.("input[data-preference]");
  if (input) savePreference(input);
});

const pageLoaders = {
  "/": () => Promise.all([renderDaemon({ fresh: !firstPageShown }), renderFrontend(), renderOrigin()]),
  "/agent": () => renderDaemon({ fresh: !firstPageShown }),
  "/updates": () => renderFrontend(),
  "/links": () => renderLinks(),
  // The saved origin is read again each time: it may have been saved or edited since.
  "/settings": () =>
    Promise.all([renderOrigin(), prefillOrigin({ fresh: true }), renderLoginItems(), renderPreferences()]),
};

function normalisePath(pathname) {
  const path = pathname.replace(/\/index\.html$/, "/").replace(/\/+$/, "");
  return path === "" ? "/" : path;
}

function render() {
  const path = normalisePath(location.pathname);
  const pages = $$("[data-page]");
  const page = pages.find((p) => p.dataset.page === path) ?? pages.find((p) => p.dataset.page === "*");
  for (const p of pages) p.hidden = p !== page;

  $("#page-title").textContent = page.dataset.title;
  for (const link of $$(".nav a")) {
    if (link.getAttribute("href") === path) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  const shown = pageLoaders[path]?.() ?? Promise.resolve();
  firstPageShown = false;
  return shown;
}

function navigate(href) {
  const url = new URL(href, location.href);
  if (url.origin !== location.origin) return false;
  if (url.pathname !== location.pathname) history.pushState(null, "", url.pathname);
  render();
  $("#content").scrollTop = 0;
  return true;
}

document.addEventListener("click", (event) => {
  const link = event.target.closest("a[data-route]");
  if (!link || event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  if (navigate(link.href)) event.preventDefault();
});

window.addEventListener("popstate", render);

// ---------- window dragging ----------

// Buttons and links inside the strip keep working as controls.
const INTERACTIVE = "a, button, input, select, textarea, label, [data-no-drag]";

document.addEventListener("mousedown", (event) => {
  if (!bridge || event.button !== 0) return;
  if (!event.target.closest("[data-drag-region]") || event.target.closest(INTERACTIVE)) return;
  event.preventDefault();
  // The drag grabs the pointer, so the second press of a double-click arrives here too.
  const command = event.detail === 2 ? "core:window:toggle_maximize" : "core:window:start_dragging";
  invoke(command).catch(() => {});
});

// ---------- actions ----------

const actions = {
  "refresh-daemon": () => renderDaemon({ fresh: true }),
  "start-daemon": () => runDaemonAction("start-daemon"),
  "restart-daemon": () => runDaemonAction("restart-daemon"),
  "stop-daemon": () => runDaemonAction("stop-daemon"),
  "open-logs": () => showLogs(),
  "refresh-logs": () => renderLogs(),
  "open-log-folder": (button) => openLogFolder(button),
  "cancel-install": (button) =>
    cancelOperation(button, "cancel_daemon_install", "install-daemon", "The install could not be cancelled."),
  "cancel-update-check": (button) =>
    cancelOperation(button, "cancel_frontend_update_check", "check-update", "The check could not be cancelled."),
  "cancel-app-update": (button) =>
    cancelOperation(button, "updater:cancel", "app-update", "The update could not be cancelled."),
  "check-update": (button) => checkForUpdate(button),
  "use-builtin-frontend": (button) => useBuiltinFrontend(button),
  "restart-app": (button) => restartApp(button),
  "compact-on": () => setWindowMode(true),
  "compact-off": () => setWindowMode(false),
  "use-default-origin": (button) => useDefaultOrigin(button),
  "dismiss-link-notice": () => showLinkProblems([]),
  "check-app-update": (button) => checkAppUpdate(button),
  "install-app-update": (button) => installAppUpdate(button),
  "restart-after-update": (button) => restartAfterUpdate(button),
  "remove-agent": () => askToRemoveAgent(true),
  "cancel-remove-agent": () => askToRemoveAgent(false),
  "confirm-remove-agent": (button) => removeAgent(button),
  "copy-diagnostics": (button) => copyDiagnostics(button),
};

document.addEventListener("click", (event) => {
  const button = event.target.closest("button[data-action]");
  if (button) actions[button.dataset.action]?.(button);
});

// ---------- start ----------

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

// Test controls for the people building Tessaline: in a development build (its dashboard comes
// from the development server) or when WebDriver drives the window (WebKit then says so in
// navigator.webdriver). Never for the users of a release.
const DEVELOPMENT_ORIGIN = "http://localhost:3100";

function showDeveloperSection() {
  const developer = navigator.webdriver === true || location.origin === DEVELOPMENT_ORIGIN;
  for (const el of $$("[data-developer]")) el.hidden = !developer;
}

async function start() {
  const foot = $('[data-testid="bridge-status"]');
  const footText = $(".bridge-text", foot);
  const firstView = render();
  syncNavTooltips();
  narrowWindow.addEventListener?.("change", syncNavTooltips);

  if (!bridge) {
    $('[data-testid="bridge-notice"]').hidden = false;
    foot.dataset.state = "offline";
    footText.textContent = "Preview in a browser";
    loadIdentity();
    syncTheme();
    return;
  }

  systemDark.addEventListener?.("change", syncTheme);
  syncTheme();
  showDeveloperSection();

  // Before anything is awaited: a link that arrives while the page starts is not missed.
  const linksHeard = bridge.listen("deep-link-received", onDeepLinks).catch(() => {
    // Without events, links still show on the Links page, as the last ones opened.
  });
  // A page asked for from outside the window: a notification's action, the status icon.
  bridge.listen("open-page", (payload) => openPage(payload?.page)).catch(() => {});
  // Also before anything is awaited: a change while the page starts is shown, not missed. An app
  // without the event still answers Refresh and every page show.
  bridge.listen("daemon-status-changed", onDaemonStatus).catch(() => {});
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) return;
    const path = normalisePath(location.pathname);
    if (path === "/" || path === "/agent") renderDaemon({ fresh: true });
    else drawRunningSince();
  });
  invoke("deep-link:get_current").then((urls) => {
    if (normalisePath(location.pathname) !== "/links") showCurrentLinks(urls);
    actOnFirstLinks(urls);
  }, () => {});

  const identity = loadIdentity();
  // Once the first view shows this run's answers, and two frames later is on screen, the app
  // hears of it (start-up measurements, and the screenshot taken after a build).
  Promise.all([firstView, identity])
    .then(nextFrame)
    .then(nextFrame)
    .then(() => bridge.invoke("core:event:emit", { event: "dashboard-drawn" }))
    .catch(() => {});

  const connected = await identity;
  foot.dataset.state = connected ? "connected" : "offline";
  footText.textContent = connected ? "Connected to the app" : "App not responding";

  await linksHeard;

  try {
    await bridge.listen("daemon-install-progress", onInstallProgress);
  } catch {
    // Without events an install still ends with its answer; only the bar stays hidden.
  }

  try {
    await bridge.listen("updater-progress", onUpdateProgress);
  } catch {
    // Without events an update still ends with its answer; only the bar stays indeterminate.
  }

  try {
    await bridge.listen("frontend-update-ready", (payload) => {
      showUpdateReady(typeof payload === "string" ? payload : payload?.version);
      cache.delete("get_frontend_info");
      if (normalisePath(location.pathname) === "/updates") renderFrontend({ fresh: true });
    });
  } catch {
    // Without events the user still sees a staged update after checking by hand.
  }
}

start();
