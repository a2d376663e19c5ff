// How vornel ends: by any signal that ends a process, at any moment, or with an exit status,
// and in either case with every notice it has running ended first.
#pragma once

#include <sys/types.h>

// Makes every signal that ends a process by default (SIGHUP, SIGTERM, SIGUSR1, SIGPIPE, the
// real-time ones...) end vornel at once, wherever it is, a blocked read included, by that
// same signal once its notices are ended. A signal that was ignored when vornel started
// (nohup) stays ignored. Also puts SIGCHLD back to its default and lets every signal
// through, whatever the parent left.
void takeEndingSignals();

// Ends vornel with this exit status, its notices first.
[[noreturn]] void exitVornel(int status);

// The process groups of the running notices, known from their start until their keeper is
// reaped, so that an ending can end them. A notice is started only between these two calls.
// noticeStarting() is false once vornel is ending: start nothing then. noticeStarted()
// records the group (0: none was started), and ends vornel right there should it have been
// told to end while the notice was starting.
bool noticeStarting();
void noticeStarted(pid_t group);
// For a group that has been ended, before its keeper is reaped and its id can be reused.
void noticeEnded(pid_t group);
