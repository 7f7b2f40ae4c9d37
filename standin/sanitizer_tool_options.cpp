// Linked into the host's one-answer tools in an AddressSanitizer build only.
//
// The product runs these tools many times a minute (the application's refresh and a camera hold each
// run launchctl a dozen times). The leak check at a tool's exit costs more than the tool's whole work
// (about 280 of 410 ms per launchctl on a busy machine), enough to push a hold past the application's time
// limit in an end-to-end run. What they share with the product is leak-checked in the product's own
// programs and tests; ASAN_OPTIONS can still ask for the check.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
