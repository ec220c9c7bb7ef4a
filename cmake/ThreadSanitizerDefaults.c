/* Built into every program and module of a ThreadSanitizer build: what it is told to leave
 * alone. libsystemd seeds its hash tables with a key it keeps in a static, filled with random
 * bytes by whichever thread makes the first table; two bus connections made at once on two
 * threads may both fill it. That race is inside libsystemd and harmless (random bytes over
 * random bytes); nothing of this project calls getrandom. */
const char* __tsan_default_suppressions(void);

const char* __tsan_default_suppressions(void) {
    return "race:getrandom\n";
}
