// The wire's facts for the page and its tests, printed by wire-facts from
// src/wire/protocol.hpp: change them there, then run make wire-facts.
// the server's TCP port
export const SERVER_PORT = 57005;
// the room door's TCP port
export const ROOM_PORT = 57006;
// a room code's characters
export const ROOM_CODE_LEN = 12;
// the characters a room code is made of
export const ROOM_CODE_ALPHABET = '0123456789abcdefghjkmnpqrstvwxyz';
// the room door's handshake: version string and code
export const ROOM_HELLO_LEN = 20;
// how long a room's first player waits
export const ROOM_WAIT_SECONDS = 600;
// the version the server admits
export const PROTOCOL_VERSION = '0.7-r2';
// the version string with its NUL, in hex
export const VERSION_STRING_HEX = '56 30 2e 37 2d 72 32 00';
// the version string without its NUL
export const VERSION_TEXT = 'V0.7-r2';
// the greeting, on accept
export const GREETING = 'VUZU';
// the version rejection
export const VERSION_REJECTION = 'EP';
// player one's seat
export const SEAT_PLAYER1 = 'P1';
// player two's seat
export const SEAT_PLAYER2 = 'P2';
// the ended notice
export const ENDED_NOTICE = 'DD';
// the bad-tag reply
export const BAD_TAG_REPLY = 'ED';
// the ball message's tag
export const TAG_BALL = 66;
// the tally's tag
export const TAG_TALLY = 83;
// the leave's tag
export const TAG_LEAVE = 68;
// a ball message's bytes, the tag first
export const BALL_MSG_LEN = 25;
// a server tally's bytes
export const TALLY_MSG_LEN = 3;
// from the seat P2 to the launch
export const COUNTDOWN_SECONDS = 5;
// the least launch angle, in millionths
export const LAUNCH_ANGLE_BASE = 785398;
// how many launch angles there are
export const LAUNCH_ANGLE_SPAN = 1570796;
// millionths to radians
export const LAUNCH_ANGLE_DIVISOR = 1000000;
// a fresh server's first game's angle
export const FIRST_LAUNCH_ANGLE = 1800973;
// its launch ball message, in hex
export const FIRST_LAUNCH_HEX = '42 00 00 00 00 00 00 e0 3f 04 aa 7f 10 c9 d0 fc bf 00 00 00 00 00 00 10 40';
// the second game's angle
export const SECOND_LAUNCH_ANGLE = 1057240;
// its launch, in hex
export const SECOND_LAUNCH_HEX = '42 00 00 00 00 00 00 e0 3f 5f 5e 80 7d 74 ea f0 bf 00 00 00 00 00 00 10 40';
