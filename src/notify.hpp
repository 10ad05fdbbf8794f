// notify -- the service manager's side: readiness, the watchdog, a one-line
// status and stopping, as datagrams of the notification protocol (see
// sd_notify(3)) to the socket NOTIFY_SOCKET names, a path or an abstract name
// ("@..."). Without NOTIFY_SOCKET in the environment (not run by systemd)
// every call does nothing. No call ever waits.
#pragma once

// Start-up is done.
void notify_ready();
// The loop is alive: at every step that can wait (sent at most once a second).
void notify_watchdog();
// The one line "systemctl status" shows.
void notify_status(const char *text);
// The daemon is stopping.
void notify_stopping();
