# shellcheck shell=bash disable=SC2034
# The wire's facts for the shell, printed by wire-facts from
# src/wire/protocol.hpp: change them there, then run make wire-facts.
# the server's TCP port
SERVER_PORT='57005'
# the room door's TCP port
ROOM_PORT='57006'
# a room code's characters
ROOM_CODE_LEN='12'
# the characters a room code is made of
ROOM_CODE_ALPHABET='0123456789abcdefghjkmnpqrstvwxyz'
# the room door's handshake: version string and code
ROOM_HELLO_LEN='20'
# how long a room's first player waits
ROOM_WAIT_SECONDS='600'
# the version the server admits
PROTOCOL_VERSION='0.7-r2'
# the version string with its NUL, in hex
VERSION_STRING_HEX='56 30 2e 37 2d 72 32 00'
# the version string without its NUL
VERSION_TEXT='V0.7-r2'
# the greeting, on accept
GREETING='VUZU'
# the version rejection
VERSION_REJECTION='EP'
# player one's seat
SEAT_PLAYER1='P1'
# player two's seat
SEAT_PLAYER2='P2'
# the ended notice
ENDED_NOTICE='DD'
# the bad-tag reply
BAD_TAG_REPLY='ED'
# the ball message's tag
TAG_BALL='66'
# the tally's tag
TAG_TALLY='83'
# the leave's tag
TAG_LEAVE='68'
# a ball message's bytes, the tag first
BALL_MSG_LEN='25'
# a server tally's bytes
TALLY_MSG_LEN='3'
# from the seat P2 to the launch
COUNTDOWN_SECONDS='5'
# the least launch angle, in millionths
LAUNCH_ANGLE_BASE='785398'
# how many launch angles there are
LAUNCH_ANGLE_SPAN='1570796'
# millionths to radians
LAUNCH_ANGLE_DIVISOR='1000000'
# a fresh server's first game's angle
FIRST_LAUNCH_ANGLE='1800973'
# its launch ball message, in hex
FIRST_LAUNCH_HEX='42 00 00 00 00 00 00 e0 3f 04 aa 7f 10 c9 d0 fc bf 00 00 00 00 00 00 10 40'
# the second game's angle
SECOND_LAUNCH_ANGLE='1057240'
# its launch, in hex
SECOND_LAUNCH_HEX='42 00 00 00 00 00 00 e0 3f 5f 5e 80 7d 74 ea f0 bf 00 00 00 00 00 00 10 40'
