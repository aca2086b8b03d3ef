// Drives the dashboard in headless Chromium for browser_test.cpp, which runs the node's
// server. One JSON line per phase goes to standard output; the test answers on standard
// input when it has changed the server for the next phase.
//
// Usage: node browser_check.cjs MODULES_DIR URL SCREENSHOT_DIR CHROMIUM USER_DATA_DIR
"use strict";
const path = require("path");
const readline = require("readline");

const [modulesDir, url, shotDir, chromiumPath, userDataDir] = process.argv.slice(2);
const { chromium } = require(path.join(modulesDir, "node_modules", "playwright-core"));

const pendingLines = [];
let lineWaiter = null;
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (lineWaiter) {
    const w = lineWaiter;
    lineWaiter = null;
    w(line);
  } else {
    pendingLines.push(line);
  }
});
function nextLine() {
  if (pendingLines.length) return Promise.resolve(pendingLines.shift());
  return new Promise((resolve) => { lineWaiter = resolve; });
}
function report(obj) { process.stdout.write(JSON.stringify(obj) + "\n"); }

// Every wait of the driver is a bound on a condition, not a measurement: generous, so
// that a busy machine does not fail the check (the test's own limit lies beyond these).
const LIMIT = 60000;

function snapshot() {
  const text = (id) => document.getElementById(id).textContent;
  const slots = ["conn", "height", "balance", "peers", "nextEngine", "mintedBitcoin", "mintedDigibyte", "wallet",
                 "spendable", "fingerprint", "locked"];
  const out = {};
  for (const id of slots) out[id] = text(id);
  out.walletElements = document.getElementById("wallet").children.length;
  out.fingerprintElements = document.getElementById("fingerprint").children.length;
  out.rows = Array.from(document.querySelectorAll("#blocks tr")).map((tr) =>
    Array.from(tr.children).map((td) => td.textContent));
  out.firstCellSpan = document.querySelector("#blocks td") ? document.querySelector("#blocks td").colSpan : 0;
  out.barBitcoin = document.getElementById("barBitcoin").style.width;
  out.barDigibyte = document.getElementById("barDigibyte").style.width;
  out.title = document.title;
  out.logoLoaded = document.querySelector("header img").naturalWidth;
  // The node view: activity cards, peers, charts, issuance scale and number titles.
  for (const id of ["mempool", "mining", "miningInterval", "lastBlockAge", "lastBlockAt", "avgInterval", "pctBitcoin",
                    "pctDigibyte", "issuedBitcoin", "issuedDigibyte"]) out[id] = text(id);
  out.balanceTitle = document.getElementById("balance").title;
  out.peerRows = Array.from(document.querySelectorAll("#peerRows tr")).map((tr) =>
    Array.from(tr.children).map((td) => td.textContent));
  out.peerTitles = Array.from(document.querySelectorAll("#peerRows td.fp")).map((td) => td.title);
  const points = (id) => { const e = document.getElementById(id); return e ? e.points.numberOfItems : -1; };
  out.intervalPoints = points("intervalLine");
  out.issueBitcoinPoints = points("issueBitcoin");
  out.issueDigibytePoints = points("issueDigibyte");
  out.barBitcoinPixels = document.getElementById("barBitcoin").getBoundingClientRect().width;
  // The connection line: its class (amber "alone" with no peer), its dot's colour and note.
  out.connClass = document.getElementById("connLine").className;
  out.dotColor = getComputedStyle(document.querySelector("#connLine .dot")).backgroundColor;
  out.connPeers = text("connPeers");
  out.heightNote = text("heightNote");
  // Every cell of the peers, mempool and blocks tables, and what the copyable ones copy.
  const rowsOf = (id) => Array.from(document.querySelectorAll("#" + id + " > tr")).map((tr) =>
    Array.from(tr.children).map((td) => td.textContent));
  out.peerRows = rowsOf("peerRows");
  out.peerCopies = Array.from(document.querySelectorAll("#peerRows td.copy")).map((td) => td.dataset.copy);
  out.mempoolRows = rowsOf("mempoolRows");
  out.mempoolCopies = Array.from(document.querySelectorAll("#mempoolRows td.copy")).map((td) => td.dataset.copy);
  out.blockRows = rowsOf("blocks");
  out.blockCopies = Array.from(document.querySelectorAll("#blocks td.hash")).map((td) => td.dataset.copy);
  // The value scale of both charts, top line first.
  out.intervalScale = Array.from(document.querySelectorAll("#chartIntervals text.ylabel")).map((t) => t.textContent);
  out.issuanceScale = Array.from(document.querySelectorAll("#chartIssuance text.ylabel")).map((t) => t.textContent);
  return out;
}

// What a reader copies who selects a value on the page: the selection's text.
function selectedText(id) {
  const range = document.createRange();
  range.selectNodeContents(document.getElementById(id));
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  const t = sel.toString();
  sel.removeAllRanges();
  return t;
}

// The opened block's transactions, as listed under its row.
function openedBlock() {
  const detail = document.querySelector("#blocks tr.detail");
  if (!detail) return null;
  return {
    openRows: document.querySelectorAll("#blocks tr.block-row.open").length,
    text: detail.textContent,
    txs: Array.from(detail.querySelectorAll(".tx")).map((tx) => ({
      id: tx.querySelector(".id").dataset.copy,
      kind: tx.querySelector(".kind").textContent,
      amount: tx.querySelector(".amount").textContent,
      fee: tx.querySelector(".fee") ? tx.querySelector(".fee").textContent : "",
      who: Array.from(tx.querySelectorAll(".who")).map((w) => w.dataset.copy || w.textContent),
    })),
  };
}

// Boxes whose content is wider than the box (a number cut short or spilling out), and
// "page" when the page itself scrolls sideways. A one-line box (.fit) is measured to the
// fraction of a pixel: its text is laid out at full width even where an ellipsis hides
// the end, and scrollWidth rounds a small overflow away.
function overflowing() {
  const out = [];
  for (const e of document.querySelectorAll(".fit:not(.wrap)")) {
    const range = document.createRange();
    range.selectNodeContents(e);
    const style = getComputedStyle(e);
    const room = e.getBoundingClientRect().width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) -
      parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth);
    const need = range.getBoundingClientRect().width;
    if (need > room + 0.01) out.push(e.id + " needs " + need.toFixed(2) + " of " + room.toFixed(2));
  }
  for (const e of document.querySelectorAll(".card, .panel, .table-wrap")) {
    if (e.scrollWidth > e.clientWidth) out.push(e.className + " " + e.scrollWidth + ">" + e.clientWidth);
  }
  if (document.documentElement.scrollWidth > document.documentElement.clientWidth) out.push("page");
  return out;
}

// Values laid out on more than one line (an address or hash broken mid-value): the
// address and fingerprint boxes and every cell of the listings.
function wrapped() {
  const out = [];
  const cells = "#wallet, #fingerprint, #peerRows td, #mempoolRows td, #blocks tr.block-row td, #blocks .tx .who";
  for (const e of document.querySelectorAll(cells)) {
    if (e.classList.contains("empty")) continue;
    const range = document.createRange();
    range.selectNodeContents(e);
    const tops = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (tops.size > 1) out.push((e.id || e.dataset.label || e.className) + ": " + e.textContent);
  }
  return out;
}

// At the given width: the overflowing boxes once the page has laid itself out again (the
// wait ends early when nothing overflows), the values broken over lines, and a screenshot.
async function overflowAt(page, width, shot) {
  await page.setViewportSize({ width, height: 900 });
  try {
    await page.waitForFunction(`(${overflowing.toString()})().length === 0`, null, { timeout: 10000, polling: 100 });
  } catch (e) { /* reported below */ }
  const found = await page.evaluate(overflowing);
  const broken = await page.evaluate(wrapped);
  await page.screenshot({ path: path.join(shotDir, shot), fullPage: true });
  return { found, broken };
}

async function waitConn(page, text, extra) {
  await page.waitForFunction(([want, more]) => {
    if (document.getElementById("conn").textContent !== want) return false;
    return !more || document.getElementById("blocks").textContent.includes(more);
  }, [text, extra], { timeout: LIMIT, polling: 100 });
}

async function columns(page, width) {
  await page.setViewportSize({ width, height: 900 });
  return page.evaluate(() => {
    const count = (sel) => getComputedStyle(document.querySelector(sel)).gridTemplateColumns.split(" ").length;
    return { cards: count(".cards"), pair: count(".pair") };
  });
}

async function main() {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 900 },
    timeout: 2 * LIMIT,
  });
  try {
    context.setDefaultTimeout(LIMIT);
    context.setDefaultNavigationTimeout(LIMIT);
    const page = context.pages()[0] || (await context.newPage());
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));

    // Phase 1: a node with an empty chain.
    await page.goto(url);
    await waitConn(page, "Local testnet node connected", "No testnet blocks mined yet");
    report({ phase: "empty", ...(await page.evaluate(snapshot)) });
    if ((await nextLine()) !== "stopped") throw new Error("unexpected command");

    // Phase 2: the node has stopped.
    await waitConn(page, "Node unavailable or stopped");
    report({ phase: "stopped", ...(await page.evaluate(snapshot)) });
    if ((await nextLine()) !== "started") throw new Error("unexpected command");

    // Phase 3: another node on the same address, with 30 blocks.
    await waitConn(page, "Local testnet node connected", "BITCOIN");
    await page.waitForFunction(() => document.querySelector("header img").complete, null, { timeout: LIMIT });
    report({ phase: "filled", ...(await page.evaluate(snapshot)) });
    await page.screenshot({ path: path.join(shotDir, "dashboard-wide.png"), fullPage: true });
    const wide = await columns(page, 1280);
    const medium = await columns(page, 800);
    const narrow = await columns(page, 440);
    await page.screenshot({ path: path.join(shotDir, "dashboard-narrow.png"), fullPage: true });
    const at1280 = await overflowAt(page, 1280, "dashboard-1280.png");
    const at420 = await overflowAt(page, 420, "dashboard-420.png");
    await page.setViewportSize({ width: 1280, height: 900 });
    report({ phase: "layout", wide, medium, narrow, overflow1280: at1280.found, overflow420: at420.found,
             wrapped1280: at1280.broken, wrapped420: at420.broken });

    // The time since the last block ticks on its own, between refreshes too.
    const before = await page.evaluate(() => document.getElementById("lastBlockAge").textContent);
    await page.waitForFunction((was) => document.getElementById("lastBlockAge").textContent !== was, before,
      { timeout: LIMIT, polling: 100 });
    const after = await page.evaluate(() => document.getElementById("lastBlockAge").textContent);
    report({ phase: "ticking", before, after });
    if ((await nextLine()) !== "paid") throw new Error("unexpected command");

    // A payment was admitted: the mempool card and its listing follow.
    await page.waitForFunction(() => document.getElementById("mempool").textContent === "1" &&
      document.querySelectorAll("#mempoolRows td.copy").length === 1, null, { timeout: LIMIT, polling: 100 });
    report({ phase: "paid", ...(await page.evaluate(snapshot)) });
    if ((await nextLine()) !== "mined") throw new Error("unexpected command");

    // The payment went into block 31: its row opens its transactions.
    await page.waitForFunction(() => {
      const first = document.querySelector("#blocks tr.block-row");
      return first && first.dataset.height === "31" && document.getElementById("mempool").textContent === "0";
    }, null, { timeout: LIMIT, polling: 100 });
    await page.click("#blocks tr.block-row[data-height='31'] td:first-child");
    await page.waitForFunction(() => document.querySelectorAll("#blocks tr.detail .tx").length > 0, null,
      { timeout: LIMIT, polling: 100 });
    // It stays open across refreshes: the rows are made anew at each one.
    await page.evaluate(() => { document.querySelector("#blocks tr.block-row").dataset.marked = "1"; });
    await page.waitForFunction(() => {
      const first = document.querySelector("#blocks tr.block-row");
      return first && !first.dataset.marked;
    }, null, { timeout: LIMIT, polling: 100 });
    const opened = await page.evaluate(openedBlock);
    await page.screenshot({ path: path.join(shotDir, "dashboard-block-open.png"), fullPage: true });
    const openAt420 = await overflowAt(page, 420, "dashboard-block-open-420.png");
    await page.setViewportSize({ width: 1280, height: 900 });
    report({ phase: "mined", ...(await page.evaluate(snapshot)), opened,
             overflow420: openAt420.found, wrapped420: openAt420.broken });
    if ((await nextLine()) !== "fake") throw new Error("unexpected command");

    // Phase 4: a stand-in server with chosen minted amounts.
    await page.waitForFunction(() => document.getElementById("mintedBitcoin").textContent === "10500000.00000000",
      null, { timeout: LIMIT, polling: 100 });
    await page.waitForFunction(() => document.getElementById("mempool").textContent === "1234567", null,
      { timeout: LIMIT, polling: 100 });
    const bars = await page.evaluate(snapshot);
    const copied = { balance: await page.evaluate(selectedText, "balance"),
                     spendable: await page.evaluate(selectedText, "spendable"),
                     height: await page.evaluate(selectedText, "height") };
    const large1280 = await overflowAt(page, 1280, "dashboard-large-1280.png");
    const large420 = await overflowAt(page, 420, "dashboard-large-420.png");
    report({ phase: "bars", ...bars, copied, overflow1280: large1280.found, overflow420: large420.found,
             wrapped1280: large1280.broken, wrapped420: large420.broken, pageErrors });
  } finally {
    await context.close();
  }
}

main().then(() => process.exit(0), (e) => {
  report({ phase: "error", message: String((e && e.stack) || e) });
  process.exit(1);
});
