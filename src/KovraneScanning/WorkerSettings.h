// The limits of the worker's waits. Each wait that would otherwise have none reads its limit
// from a key of section "KS" in whole seconds; a missing key, a value that is not a whole
// number above 0, or one above a day, gives the default.
#pragma once

// The wait for the service side's acknowledgement of an answer or an event. The service side
// may hold an event until the page has answered it, so this stays well above that wait.
constexpr const char* kAckTimeoutKey = "WorkerAckTimeout";
constexpr unsigned kDefaultAckTimeout = 600;
// How long a worker that ends lets a running TWAIN operation finish.
constexpr const char* kExitTimeoutKey = "WorkerExitTimeout";
constexpr unsigned kDefaultExitTimeout = 60;
// The wait for the second back end's report that a source was closed, at the end.
constexpr const char* kCloseSourceTimeoutKey = "CloseSourceTimeout";
constexpr unsigned kDefaultCloseSourceTimeout = 30;
// The wait for the scanner browser's first list before the worker accepts its client; below
// the service side's 10 s start wait, after which the worker accepts anyway.
constexpr const char* kScannerReadyTimeoutKey = "ScannerReadyTimeout";
constexpr unsigned kDefaultScannerReadyTimeout = 8;

// The limit in milliseconds.
unsigned GetWorkerWaitLimit(const char* key, unsigned defaultSeconds);
