// Contents/MacOS/KestrioHelperLauncher NAME=VALUE... PROGRAM [ARGUMENT...]
//
// What the activation line starts: it sets the variables given and replaces itself with
// PROGRAM (a full path; no search). It does only what `env NAME=VALUE PROGRAM` does, without
// the C library's start-up and locale loading, which would cost the caller waiting for the
// helper's first answer more than the helper's own start: on x86-64 and AArch64 it is built
// without the C library and talks to the kernel directly.
#ifdef KESTRIO_LAUNCHER_FREESTANDING

enum { sysExecve = 0, sysExit = 1 };

static long kernel(int which, long a, long b, long c) {
#if defined(__x86_64__)
    long r = which == sysExecve ? 59 : 60;
    __asm__ volatile("syscall" : "+a"(r) : "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = which == sysExecve ? 221 : 93;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
#else
#error "a freestanding launcher needs the kernel call of this processor"
#endif
}

static void execute(const char* path, char* const* argv, char* const* env) {
    kernel(sysExecve, (long)path, (long)argv, (long)env);
}

_Noreturn static void fail(void) {
    for (;;) {
        kernel(sysExit, 127, 0, 0);
    }
}

#else

#include <stdlib.h>
#include <unistd.h>

static void execute(const char* path, char* const* argv, char* const* env) {
    execve(path, argv, env);
}

_Noreturn static void fail(void) {
    _exit(127);
}

#endif

static int isAssignment(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '=') {
            return 1;
        }
    }
    return 0;
}

// Whether two NAME=VALUE entries name the same variable.
static int sameName(const char* a, const char* b) {
    while (*a != '\0' && *a != '=' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == '=' && *b == '=';
}

static void launch(int argc, char** argv, char** envp) {
    int program = 1;
    while (program < argc && isAssignment(argv[program])) {
        ++program;
    }
    if (program >= argc || argv[program][0] != '/') {
        fail();
    }
    int inherited = 0;
    while (envp[inherited] != 0) {
        ++inherited;
    }
    // The inherited environment without the variables given, then the variables given.
    char* environment[inherited + program];
    int count = 0;
    for (int i = 0; i < inherited; ++i) {
        int replaced = 0;
        for (int a = 1; a < program; ++a) {
            replaced = replaced || sameName(argv[a], envp[i]);
        }
        if (!replaced) {
            environment[count++] = envp[i];
        }
    }
    for (int a = 1; a < program; ++a) {
        environment[count++] = argv[a];
    }
    environment[count] = 0;
    execute(argv[program], argv + program, environment);
    fail();
}

#ifdef KESTRIO_LAUNCHER_FREESTANDING

// The kernel starts the process with argc, argv and the environment on the stack.
__attribute__((used)) static void startWithStack(long* stack) {
    const int argc = (int)stack[0];
    char** argv = (char**)(stack + 1);
    launch(argc, argv, argv + argc + 1);
}

#if defined(__x86_64__)
__asm__(".text\n.global _start\n_start:\n xor %ebp, %ebp\n mov %rsp, %rdi\n and $-16, %rsp\n"
        " call startWithStack\n hlt\n");
#elif defined(__aarch64__)
__asm__(".text\n.global _start\n_start:\n mov x29, #0\n mov x30, #0\n mov x0, sp\n"
        " bl startWithStack\n brk #0\n");
#endif

#else

int main(int argc, char** argv, char** envp) {
    launch(argc, argv, envp);
    return 127;
}

#endif
