// Rooms for the page: a friend's match by a shared code (docs/protocol.md,
// "The room door"). The code's making and checking, the link that carries
// it, and the room door's one-message handshake. Plain functions, no DOM.
import { ROOM_CODE_LEN, ROOM_CODE_ALPHABET, VERSION_TEXT, ROOM_HELLO_LEN } from './wire.js';

// The query parameter that carries a code in a link: PAGE?room=CODE.
export const ROOM_PARAM = 'room';
// 32 characters: each is the low 5 bits of one random byte, and since 256 is
// a multiple of 32 every character is equally likely (no modulo bias).
const CHARACTER_BITS = 0x1f;
if (ROOM_CODE_ALPHABET.length !== CHARACTER_BITS + 1) throw new Error('room codes: the alphabet is not 32 characters');

// A new room code, 12 characters (60 bits) from a cryptographic source:
// fill(bytes) fills a Uint8Array, by default crypto.getRandomValues.
export function newCode(fill = (bytes) => globalThis.crypto.getRandomValues(bytes)) {
  const bytes = new Uint8Array(ROOM_CODE_LEN);
  fill(bytes);
  return Array.from(bytes, (b) => ROOM_CODE_ALPHABET[b & CHARACTER_BITS]).join('');
}

// A code as someone may have typed or pasted it: lower-cased (the server
// takes no upper case) and trimmed of spaces at its ends. Returns {code}, or
// {error: 'length' | 'characters', value} for what the server would reject.
export function parseCode(value) {
  const code = String(value).trim().toLowerCase();
  if (code.length !== ROOM_CODE_LEN) return { error: 'length', value: code };
  if (![...code].every((c) => ROOM_CODE_ALPHABET.includes(c))) return { error: 'characters', value: code };
  return { code };
}

// Why a code was refused, in words for the page.
export function codeProblem(parsed) {
  if (parsed.error === 'length')
    return `A room code has ${ROOM_CODE_LEN} characters; this link’s has ${parsed.value.length}`;
  return 'A room code has only digits and the letters a to z without i, l, o and u';
}

// The link to give a friend: the page's own address, its path kept, with
// only ?room=CODE for a query (the friend's page needs nothing else) and no
// fragment.
export function roomLink(pageUrl, code) {
  const url = new URL(pageUrl);
  url.search = '';
  url.hash = '';
  url.searchParams.set(ROOM_PARAM, code);
  return url.href;
}

// The room door's handshake: the version string with its NUL and the code,
// 20 bytes, sent as one message (one WebSocket frame).
export function roomHello(code) {
  const text = `${VERSION_TEXT}\0${code}`;
  if (text.length !== ROOM_HELLO_LEN) throw new Error(`room hello of ${text.length} bytes`);
  return Uint8Array.from(text, (c) => c.charCodeAt(0));
}

// The bridge's WebSocket for the room door: path /room beside the public
// door's path / at the same bridge (`publicUrl`, e.g. ws://host:8057/).
export function roomUrl(publicUrl) {
  return new URL('/room', publicUrl).href;
}
