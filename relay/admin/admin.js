// The operator's page of tavrin-relay.
//
// Everything shown comes from clients (room names) or from the relay's admin
// API, so text only ever enters the page through textContent and attribute
// setters, never as markup. The admin token is kept in sessionStorage for
// this tab and sent only in the Authorization header: never in a URL or a
// cookie, so no other site can make the browser use it. The live view is the
// relay's /admin/events stream, read with fetch() because EventSource cannot
// send that header.
"use strict";

const TOKEN_KEY = "tavrin-admin-token";
const PAGE_ROWS = 50;
const RETRY_MS = [1000, 2000, 5000];

const $ = (id) => document.getElementById(id);

let token = sessionStorage.getItem(TOKEN_KEY) || "";
let stream = null;  // AbortController of the running event stream
let retries = 0;
let state = null;   // the last listing the relay sent
let selectedRoom = null;
// Ground requests this page sent and whose grounding notice has not come
// back yet: "room\u0000id" -> the log entry that reports on it.
const pending = new Map();
const pages = { rooms: 0, members: 0, escalations: 0, convictions: 0 };

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const c of cells) tr.append(c instanceof Node ? c : el("td", c));
  return tr;
}

function num(value) {
  return el("td", value, "num");
}

// A node number (decimal text of 64 bits) as the demo and the clients' logs
// print it: 0x and 16 hex digits. BigInt, because a JavaScript number holds
// 53 bits. The decimal form stays in the tooltip and in the filters.
function hex(decimal) {
  try {
    return "0x" + BigInt(decimal).toString(16).padStart(16, "0");
  } catch (err) {
    return String(decimal);
  }
}

// Display names from members' hellos, by node number, from every room of the
// last listing: a node that reported something is named wherever it is a
// member. A verified member proved its key and its name together; a name
// from an unverified member (a client that predates proofs) is only claimed.
let names = new Map();

function nodeLabel(decimal) {
  const known = names.get(String(decimal));
  return known ? `${known.name} ${hex(decimal)}` : hex(decimal);
}

// The page marks a name that nothing proves, and shows the number beside it.
function nodeCell(decimal) {
  const td = el("td", null, "node");
  const known = names.get(String(decimal));
  if (known) {
    const label = el("span", known.name, known.verified ? "proven" : "claimed");
    label.title = known.verified ? "name proven with the node's key" : "name claimed by the node, not proven";
    td.append(label, " ");
  }
  td.append(el("span", hex(decimal), "hex"));
  td.title = "node " + decimal + (known && !known.verified ? " (claimed name)" : "");
  return td;
}

function setStatus(text, bad) {
  $("status").textContent = text;
  $("status").classList.toggle("bad", !!bad);
}

function authHeaders() {
  return { Authorization: "Bearer " + token };
}

// --- Signing in and out ---------------------------------------------------

function showLogin(error) {
  if (stream) stream.abort();
  stream = null;
  state = null;
  pending.clear();
  $("grounding-log").replaceChildren();
  for (const id of ["rooms", "members", "escalations", "convictions"]) {
    $(id).tBodies[0].replaceChildren();
  }
  $("counters").replaceChildren();
  $("board").hidden = true;
  $("forget").hidden = true;
  $("login").hidden = false;
  $("login-error").hidden = !error;
  $("login-error").textContent = error || "";
  setStatus(error ? "not signed in" : "not signed in", !!error);
  $("token").focus();
}

function forget(error) {
  token = "";
  sessionStorage.removeItem(TOKEN_KEY);
  showLogin(error);
}

$("login").addEventListener("submit", (event) => {
  event.preventDefault();
  token = $("token").value.trim();
  $("token").value = "";
  if (!token) return;
  sessionStorage.setItem(TOKEN_KEY, token);
  $("login-error").hidden = true;
  connect();
});

$("forget").addEventListener("click", () => forget(""));

// --- The event stream -----------------------------------------------------

async function connect() {
  if (stream) stream.abort();
  const controller = new AbortController();
  stream = controller;
  setStatus("connecting");
  let response;
  try {
    response = await fetch("events", { headers: authHeaders(), cache: "no-store", signal: controller.signal });
  } catch (err) {
    if (controller.signal.aborted) return;
    return retry(controller, "relay unreachable");
  }
  if (response.status === 401) {
    forget("The relay did not accept this admin token.");
    return;
  }
  if (!response.ok) {
    return retry(controller, "relay answered " + response.status);
  }
  $("login").hidden = true;
  $("board").hidden = false;
  $("forget").hidden = false;
  retries = 0;
  setStatus("live");
  try {
    await readEvents(response.body, controller);
  } catch (err) {
    if (controller.signal.aborted) return;
  }
  retry(controller, "stream ended");
}

function retry(controller, why) {
  if (stream !== controller) return;
  const wait = RETRY_MS[Math.min(retries, RETRY_MS.length - 1)];
  retries += 1;
  setStatus(why + "; retrying in " + wait / 1000 + " s", true);
  setTimeout(() => { if (stream === controller) connect(); }, wait);
}

async function readEvents(body, controller) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done || controller.signal.aborted) return;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      handleEvent(block);
    }
  }
}

function handleEvent(block) {
  let name = "message";
  const data = [];
  for (const line of block.split("\n")) {
    if (line.startsWith("event:")) name = line.slice(6).trim();
    else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
  }
  if (data.length === 0) return;  // a keep-alive comment
  const payload = JSON.parse(data.join("\n"));
  if (name === "failure") {
    setStatus(String(payload), true);
    return;
  }
  state = payload;
  setStatus("live, updated " + new Date().toLocaleTimeString());
  render();
}

// --- Rendering ------------------------------------------------------------

function render() {
  if (!state) return;
  names = new Map();
  for (const room of state.rooms) {
    for (const m of room.members) {
      if (typeof m.name !== "string" || !m.name) continue;
      const verified = m.verified === true;
      // A proven name wins over a claim another member made for the number.
      const known = names.get(String(m.node_id));
      if (!known || (verified && !known.verified)) names.set(String(m.node_id), { name: m.name, verified });
    }
  }
  renderCounters();
  renderRooms();
  renderMembers();
  renderEscalations();
  renderConvictions();
  settlePending();
}

// The Prometheus text of /metrics, as name -> value.
function parseMetrics(text) {
  const out = [];
  for (const line of String(text || "").split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const at = line.lastIndexOf(" ");
    out.push([line.slice(0, at).replace(/^tavrin_relay_/, ""), line.slice(at + 1)]);
  }
  return out;
}

function renderCounters() {
  // One box per counter, so that the boxes wrap into as many columns as
  // the panel has room for instead of running past its edge.
  const items = [];
  for (const [name, value] of parseMetrics(state.metrics)) {
    const item = el("div");
    item.append(el("dt", name), el("dd", value));
    items.push(item);
  }
  $("counters").replaceChildren(...items);
}

function matches(filter, ...fields) {
  if (!filter) return true;
  const f = filter.toLowerCase();
  return fields.some((x) => String(x ?? "").toLowerCase().includes(f));
}

// Shows one page of `rows` in the table and the pager below it.
function paged(key, tableId, pagerId, rows, makeRow) {
  const count = Math.max(1, Math.ceil(rows.length / PAGE_ROWS));
  pages[key] = Math.min(pages[key], count - 1);
  const start = pages[key] * PAGE_ROWS;
  const made = rows.slice(start, start + PAGE_ROWS).map(makeRow);
  // Each cell knows its column's name, which a narrow window shows beside it.
  const labels = [...$(tableId).tHead.rows[0].cells].map((th) => th.textContent);
  for (const tr of made) [...tr.cells].forEach((td, i) => { td.dataset.label = labels[i] || ""; });
  $(tableId).tBodies[0].replaceChildren(...made);
  const pager = $(pagerId);
  pager.replaceChildren();
  if (count <= 1) return;
  const go = (to) => { pages[key] = to; render(); };
  const prev = el("button", "previous");
  prev.type = "button";
  prev.disabled = pages[key] === 0;
  prev.addEventListener("click", () => go(pages[key] - 1));
  const next = el("button", "next");
  next.type = "button";
  next.disabled = pages[key] >= count - 1;
  next.addEventListener("click", () => go(pages[key] + 1));
  const shown = `${start + 1}-${Math.min(rows.length, start + PAGE_ROWS)} of ${rows.length}`;
  pager.append(prev, el("span", shown), next);
}

function openCount(room) {
  return room.escalations.filter((e) => e.grounded !== true).length;
}

function renderRooms() {
  const rooms = state.rooms;
  if (selectedRoom === null || !rooms.some((r) => r.name === selectedRoom)) {
    selectedRoom = rooms.length ? rooms[0].name : null;
  }
  const filter = $("room-filter").value;
  const shown = rooms.filter((r) => matches(filter, r.name));
  $("room-count").textContent = `(${rooms.length})`;
  paged("rooms", "rooms", "rooms-pager", shown, (room) => {
    const pick = el("button", room.name, "link");
    pick.type = "button";
    pick.addEventListener("click", () => { selectedRoom = room.name; pages.members = 0; render(); });
    const name = el("td", null, "name");
    name.append(pick);
    if (room.orphaned === true) name.append(orphanTag());
    const tr = row([name, num(room.members.length), num(room.convicted.length), num(openCount(room)),
      num(room.groundings.length)]);
    if (room.name === selectedRoom) tr.classList.add("selected");
    return tr;
  });
}

// A room with open escalations and nobody left in it to ground them.
function orphanTag() {
  const tag = el("span", "orphaned", "tag orphaned");
  tag.title = "no member is left in this room to ground its open escalations";
  return tag;
}

function since(seconds) {
  const d = new Date(Number(seconds) * 1000);
  return isNaN(d) ? String(seconds) : d.toISOString().replace("T", " ").slice(0, 19) + " UTC";
}

function renderMembers() {
  const room = state.rooms.find((r) => r.name === selectedRoom);
  $("detail-name").textContent = room ? room.name : "no room";
  const members = room ? room.members : [];
  const filter = $("member-filter").value;
  const shown = members.filter((m) => matches(filter, m.node_id, hex(m.node_id), m.name, m.relay));
  $("member-count").textContent = `(${members.length})`;
  paged("members", "members", "members-pager", shown, (m) =>
    row([nodeCell(m.node_id), m.verified === true ? "verified" : "unverified", m.relay ?? "this relay",
         since(m.since), num(m.frames ?? ""), num(m.drops ?? "")]));
}

function key(room, id) {
  return room + "\u0000" + id;
}

function grounding(room, id) {
  return room.groundings.find((g) => g.id === id);
}

function renderEscalations() {
  const all = [];
  for (const room of state.rooms) {
    for (const e of room.escalations) all.push({ room, e });
  }
  // Open ones first, each group in room and id order as the relay lists them.
  all.sort((a, b) => (a.e.grounded === true) - (b.e.grounded === true));
  const filter = $("escalation-filter").value;
  const shown = all.filter(({ room, e }) => matches(filter, room.name, e.id, e.reason));
  $("escalation-count").textContent = `(${all.filter(({ e }) => e.grounded !== true).length} open of ${all.length})`;
  paged("escalations", "escalations", "escalations-pager", shown, ({ room, e }) => {
    const grounded = e.grounded === true;
    let stateCell;
    if (grounded) {
      const g = grounding(room, e.id);
      stateCell = el("td", g ? `grounded (node ${nodeLabel(g.reported_by)})` : "grounded", "grounded");
    } else {
      stateCell = el("td", "open", "open");
    }
    const action = el("td");
    if (!grounded) {
      const confirm = el("button", "Confirm");
      confirm.type = "button";
      confirm.className = "confirm";
      confirm.dataset.room = room.name;
      confirm.dataset.id = e.id;
      confirm.disabled = pending.has(key(room.name, e.id));
      confirm.addEventListener("click", () => ground(room.name, e.id));
      action.append(confirm);
    }
    const name = el("td", room.name, "name");
    if (room.orphaned === true && !grounded) name.append(orphanTag());
    return row([name, e.id, e.reason, nodeCell(e.reported_by), num(e.reports), stateCell, action]);
  });
}

function renderConvictions() {
  const all = [];
  for (const room of state.rooms) {
    for (const c of room.convicted) all.push({ room, c });
  }
  $("conviction-count").textContent = `(${all.length})`;
  paged("convictions", "convictions", "convictions-pager", all, ({ room, c }) =>
    row([el("td", room.name, "name"), nodeCell(c.node_id), nodeCell(c.reported_by), num(c.reports)]));
}

// --- Grounding ------------------------------------------------------------

function logLine(text, cls) {
  const li = el("li", text, cls);
  $("grounding-log").prepend(li);
  return li;
}

// Sends the ground request through the admin API, with the same token and
// checks as any other client of it. The escalation counts as grounded only
// when a member's grounding notice for it reaches the relay.
async function ground(room, id) {
  const k = key(room, id);
  if (pending.has(k)) return;
  const entry = logLine(`Escalation ${id} in room ${room}: sending the ground request`);
  pending.set(k, entry);
  render();
  let response, body;
  try {
    response = await fetch(`rooms/${encodeURIComponent(room)}/ground/${id}`,
      { method: "POST", headers: authHeaders(), cache: "no-store" });
    body = await response.text();
  } catch (err) {
    return failed(k, entry, `Escalation ${id} in room ${room}: relay unreachable`);
  }
  if (response.status === 401) {
    forget("The relay did not accept this admin token.");
    return;
  }
  if (!response.ok) {
    return failed(k, entry, `Escalation ${id} in room ${room}: ${response.status} ${body.trim()}`);
  }
  // "sent" is a member count: small enough for a JavaScript number.
  const sent = JSON.parse(body).sent;
  // The notice may have come back before this answer did.
  if (pending.get(k) !== entry) return;
  entry.textContent = `Escalation ${id} in room ${room}: ground request sent to ${sent} ` +
    `member${sent === 1 ? "" : "s"}, waiting for the grounding notice`;
  settlePending();
}

function failed(k, entry, text) {
  pending.delete(k);
  entry.textContent = text;
  entry.className = "failed";
  render();
}

// Marks the ground requests whose grounding notice has come back.
function settlePending() {
  if (!state) return;
  for (const [k, entry] of pending) {
    const [roomName, id] = k.split("\u0000");
    const room = state.rooms.find((r) => r.name === roomName);
    const g = room && grounding(room, id);
    if (!g) continue;
    pending.delete(k);
    entry.textContent = `Escalation ${id} in room ${roomName}: grounding notice received from node ${nodeLabel(g.reported_by)}`;
    entry.className = "done";
  }
}

for (const [input, page] of [["room-filter", "rooms"], ["member-filter", "members"],
  ["escalation-filter", "escalations"]]) {
  $(input).addEventListener("input", () => { pages[page] = 0; render(); });
}

if (token) connect(); else showLogin("");
