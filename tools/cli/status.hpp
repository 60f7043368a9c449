// virez-cli status's view of a bridge: a process that carries players to a
// virez server over TCP, such as lighttpd of virez-web.service, each player
// one connection from it to the server's port. proc.cpp reads it; status.cpp
// reports it beside the server, or alone when asked whether it is idle.
#pragma once

#include <sys/types.h>

#include <string>

// A bridge's figures, as /proc gives them.
struct bridge_figures {
    pid_t pid = -1;
    std::string name;  // its program name, as /proc/PID/status gives it
    int processes = 0; // it and its descendants, the processes whose sockets count
    int players = 0;   // their established TCP connections to either door's port
};

// Reads the bridge's players: the established TCP connections to the doors'
// ports (SERVER_PORT and ROOM_PORT, of any host) that the process or any of its descendants
// holds (a bridge's workers are its children), from the tables of its
// network namespace. A connection the server has closed and the bridge not
// yet (CLOSE_WAIT) carries no one. A thread's ID is taken for its process's.
// Returns STATUS_DONE, or an exit status with the reason in why.
int read_bridge(pid_t pid, bridge_figures &b, std::string &why);
