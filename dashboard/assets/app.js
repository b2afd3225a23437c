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
  setField("platform", value(platform, "—"));
  document.title = productName;
  return [name, version, identifier, platform].some((r) => r.status === "fulfilled");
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

// ---------- agent ----------

function daemonSummary(status) {
  if (!status.installed) return { text: "Not installed", tone: "" };
  if (!status.launch_agent_loaded) return { text: "Stopped", tone: "warn" };
  if (!status.paired) return { text: "Not paired", tone: "warn" };
  return { text: "Running", tone: "ok" };
}

async function renderDaemon({ fresh = false } = {}) {
  setPanelState("daemon", "loading");
  setPill("agent", null);
  try {
    const status = (await load("check_daemon_status", { fresh })) ?? {};
    setField("daemon-installed", yesNo(status.installed));
    setField("daemon-version", status.version || (status.installed ? "Unknown" : "—"));
    setField("daemon-paired", yesNo(status.paired));
    setField("daemon-id", status.daemon_id || "—");
    setField(
      "daemon-loaded",
      status.launch_agent_loaded === true ? "Loaded" : status.launch_agent_loaded === false ? "Not loaded" : "—",
    );
    const summary = daemonSummary(status);
    setPill("agent", summary.text, summary.tone);
    setSummary("agent", summary.text);
    setPanelState("daemon", "ready");
  } catch (err) {
    const info = describeError(err);
    // The app's own words, whatever the heading says.
    if (!(err instanceof BridgeMissing)) info.detail = errorText(err);
    setPanelState("daemon", info.kind, info);
    setSummary("agent", tileText(info), "quiet");
  }
}

// Restart, stop and logs: one call each, its error shown as it came back, then a fresh status.
const daemonActions = {
  "restart-daemon": { command: "restart_daemon", busy: "Restarting…", done: "Restart requested." },
  "stop-daemon": { command: "stop_daemon", busy: "Stopping…", done: "Stopped." },
  "open-logs": { command: "open_daemon_logs", busy: "", done: "" },
};

async function runDaemonAction(name) {
  const action = daemonActions[name];
  const buttons = $$('[data-page="/agent"] .actions button[data-action]');
  for (const b of buttons) b.disabled = true;
  setNote("daemon-action", action.busy);
  try {
    await invoke(action.command);
    setNote("daemon-action", action.done, action.done ? "ok" : "");
  } catch (err) {
    setNote("daemon-action", errorText(err), "error");
  } finally {
    for (const b of buttons) b.disabled = false;
    renderDaemon({ fresh: true });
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

// Progress comes once per downloaded chunk; the page draws the latest one per frame, and
// only while its own install call is waiting for the answer.
let installing = false;
let pendingProgress = null;

function showInstallProgress(progress) {
  const box = $('[data-progress="install"]');
  const bar = $("progress", box);
  box.hidden = false;
  $("[data-progress-stage]", box).textContent = installStages[progress.stage] ?? progress.stage ?? "";
  const downloaded = progress.downloaded_bytes;
  const total = progress.total_bytes;
  if (typeof total === "number" && total > 0) {
    bar.max = total;
    bar.value = Math.min(downloaded ?? 0, total);
    $("[data-progress-bytes]", box).textContent = `${formatBytes(downloaded ?? 0)} of ${formatBytes(total)}`;
  } else if (progress.stage === "downloading") {
    // No length known: an indeterminate bar, with what has arrived so far.
    bar.removeAttribute("value");
    $("[data-progress-bytes]", box).textContent = downloaded ? formatBytes(downloaded) : "";
  } else {
    bar.max = 1;
    bar.value = 1;
    $("[data-progress-bytes]", box).textContent = downloaded ? formatBytes(downloaded) : "";
  }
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

async function installDaemon(form) {
  const button = form.querySelector("button[type=submit]");
  // Both texts go to the app exactly as typed: it compares the digest without trimming.
  const downloadUrl = form.elements.downloadUrl.value;
  const sha256 = form.elements.sha256.value;
  const deferRestart = form.elements.deferRestart.checked;
  if (downloadUrl === "" || sha256 === "") {
    setNote("install-daemon", "Enter the download URL and its SHA-256 first.", "error");
    return;
  }
  button.disabled = true;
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
    setNote(
      "install-daemon",
      version ? `Installed version ${version}.` : "Installed. The daemon did not report a version.",
      "ok",
    );
  } catch (err) {
    installing = false;
    pendingProgress = null;
    resetInstallProgress();
    setNote("install-daemon", errorText(err), "error");
  } finally {
    button.disabled = false;
    form.removeAttribute("aria-busy");
    renderDaemon({ fresh: true });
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
    setNote("pair-daemon", "Paired.", "ok");
  } catch (err) {
    setNote("pair-daemon", errorText(err), "error");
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
  } catch (err) {
    const info = describeError(err);
    setPanelState("frontend", info.kind, info);
    setSummary("frontend", tileText(info), "quiet");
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
  button.disabled = true;
  button.textContent = "Checking…";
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
    setNote(
      "check-update",
      info.kind === "error" ? `Could not check for updates: ${info.detail}` : info.title,
      info.kind === "error" ? "error" : "",
    );
  } finally {
    button.disabled = false;
    button.textContent = "Check for updates";
  }
}

// ---------- application updates ----------

// Progress arrives while a download runs; the page draws the latest one per frame, and only
// while its own install call waits for the answer.
let updating = false;
let pendingUpdateProgress = null;
const updateBox = () => $('[data-progress="app-update"]');

function showUpdateProgress(progress) {
  const box = updateBox();
  const bar = $("progress", box);
  box.hidden = false;
  $("[data-progress-stage]", box).textContent = "Downloading…";
  const downloaded = typeof progress.downloaded === "number" ? progress.downloaded : 0;
  if (typeof progress.total === "number" && progress.total > 0) {
    bar.max = progress.total;
    bar.value = Math.min(downloaded, progress.total);
    $("[data-progress-bytes]", box).textContent = `${formatBytes(downloaded)} of ${formatBytes(progress.total)}`;
  } else {
    bar.removeAttribute("value");
    $("[data-progress-bytes]", box).textContent = downloaded ? formatBytes(downloaded) : "";
  }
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
    setNote("app-update", info.kind === "error" ? `Could not check for updates: ${errorText(err)}` : info.title, "error");
  } finally {
    button.disabled = false;
  }
}

async function installAppUpdate(button) {
  const check = updateButton("check-app-update");
  button.disabled = true;
  check.disabled = true;
  setNote("app-update", "");
  const box = updateBox();
  box.hidden = false;
  $("progress", box).removeAttribute("value");
  $("[data-progress-stage]", box).textContent = "Starting…";
  $("[data-progress-bytes]", box).textContent = "";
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
    setNote("app-update", errorText(err), "error");
    button.disabled = false;
    check.disabled = false;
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

async function saveOrigin(form) {
  const input = form.elements.origin;
  const button = form.querySelector("button[type=submit]");
  // Stored as typed: the app keeps the text unchanged, so what the user sees is what is saved.
  const origin = input.value;
  if (origin.trim() === "") {
    setNote("set-origin", "Enter an origin first.", "error");
    return;
  }
  button.disabled = true;
  try {
    await invoke("set_dashboard_origin", { origin });
    setNote("set-origin", "Saved. Restart the app to use it.", "ok");
  } catch (err) {
    const info = describeError(err);
    setNote("set-origin", info.kind === "error" ? `Could not save: ${info.detail}` : info.title, "error");
  } finally {
    button.disabled = false;
  }
}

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

// ---------- routing ----------

// Each gives a promise that settles once its page shows the answers (or their errors).
const pageLoaders = {
  "/": () => Promise.all([renderDaemon(), renderFrontend(), renderOrigin()]),
  "/agent": () => renderDaemon(),
  "/updates": () => renderFrontend(),
  "/links": () => renderLinks(),
  "/settings": () => renderOrigin(),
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
  return pageLoaders[path]?.() ?? Promise.resolve();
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
  "restart-daemon": () => runDaemonAction("restart-daemon"),
  "stop-daemon": () => runDaemonAction("stop-daemon"),
  "open-logs": () => runDaemonAction("open-logs"),
  "check-update": (button) => checkForUpdate(button),
  "restart-app": (button) => restartApp(button),
  "compact-on": () => setWindowMode(true),
  "compact-off": () => setWindowMode(false),
  "check-app-update": (button) => checkAppUpdate(button),
  "install-app-update": (button) => installAppUpdate(button),
  "restart-after-update": (button) => restartAfterUpdate(button),
};

document.addEventListener("click", (event) => {
  const button = event.target.closest("button[data-action]");
  if (button) actions[button.dataset.action]?.(button);
});

// ---------- start ----------

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

async function start() {
  const foot = $('[data-testid="bridge-status"]');
  const footText = $(".bridge-text", foot);
  const firstView = render();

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

  // Before anything is awaited: a link that arrives while the page starts is not missed.
  const linksHeard = bridge.listen("deep-link-received", onDeepLinks).catch(() => {
    // Without events, links still show on the Links page, as the last ones opened.
  });
  if (normalisePath(location.pathname) !== "/links") {
    invoke("deep-link:get_current").then(showCurrentLinks, () => {});
  }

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
