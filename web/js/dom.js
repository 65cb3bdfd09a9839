// Building the page from data. Every text goes in as a text node: nothing a server or a person typed is ever
// parsed as HTML, and no element gets an inline style or handler attribute (the page's CSP forbids them).

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on:')) {
      node.addEventListener(key.slice(3), value);
    } else if (key === 'class') {
      node.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value);
    } else if (key === 'for') {
      node.htmlFor = String(value);
    } else if (key === 'value' && 'value' in node) {
      node.value = String(value);
    } else if (key === 'checked' || key === 'disabled' || key === 'multiple' || key === 'required') {
      node[key] = Boolean(value);
    } else if (key === 'style' || key.startsWith('on')) {
      throw new Error(`el: ${key} is not allowed; use a class or an on:event handler`);
    } else {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

let idCounter = 0;
export function uid(prefix = 'id') {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// A labelled field: the label is visible and names the control.
export function field(labelText, control, hint) {
  if (!control.id) control.id = uid('f');
  return el('div', { class: 'field' },
    el('label', { for: control.id }, labelText),
    control,
    hint ? el('div', { class: 'hint' }, hint) : null);
}

export function formatBytes(n) {
  if (!Number.isFinite(n)) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u += 1; }
  return `${u === 0 ? v : v.toFixed(1)} ${units[u]}`;
}

// One form for every moment the client shows, in either language: "2026-12-28 14:05" in the browser's time zone.
// Takes Unix seconds or milliseconds (as numbers or digits) or a date text the browser reads.
export function formatTime(value) {
  if (value === undefined || value === null || value === '' || value === 0) return '';
  const n = typeof value === 'number' || /^\d+$/.test(String(value).trim()) ? Number(value) : NaN;
  const d = Number.isFinite(n) ? new Date(n > 1e12 ? n : n * 1000) : new Date(String(value));
  if (Number.isNaN(d.getTime())) return String(value);
  const two = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Gives each body cell of the tables under root its column's name as data-label, which the narrow layout shows
// above the cell when the rows become cards. The table's parts also get their roles written out: a table laid out
// as blocks keeps its rows and columns for assistive technology that reads the roles from the layout.
export function labelCells(root) {
  for (const table of root.querySelectorAll('table')) {
    const heads = table.tHead && table.tHead.rows[0] ? Array.from(table.tHead.rows[0].cells) : [];
    if (!heads.length) continue;
    setRole(table, 'table');
    setRole(table.tHead, 'rowgroup');
    setRole(table.tHead.rows[0], 'row');
    for (const head of heads) setRole(head, 'columnheader');
    for (const body of table.tBodies) {
      setRole(body, 'rowgroup');
      for (const row of body.rows) {
        setRole(row, 'row');
        let col = 0;
        for (const cell of row.cells) {
          setRole(cell, cell.tagName === 'TH' ? 'rowheader' : 'cell');
          const head = heads[col];
          if (head && !cell.hasAttribute('data-label')) cell.setAttribute('data-label', head.textContent.trim());
          col += cell.colSpan || 1;
        }
      }
    }
  }
}

function setRole(node, role) {
  if (!node.hasAttribute('role')) node.setAttribute('role', role);
}

// Moves the focus to the first heading of root (the screen's h1), or to root itself when it has none.
export function focusHeading(root) {
  const heading = root.querySelector('h1');
  const target = heading || root;
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  target.focus();
  return target;
}

// True while the focus rests where a change of screen left it (nowhere, the page, or the screen's own heading or
// main area) rather than on a control the person is using: a screen may then draw itself again.
export function focusAtRest() {
  const at = document.activeElement;
  if (!at || at === document.body) return true;
  const main = document.getElementById('main');
  return at === main || (at.tagName === 'H1' && Boolean(main && main.contains(at)));
}
