// SPDX-License-Identifier: Apache-2.0
/* Preloaded into the tool under test: records how many descriptors and threads the process
 * holds when it starts and again when it exits, after main has returned and the program's own
 * static objects are gone. A worker thread or a socket that outlived its action shows up here.
 * The figures go to the file named by EXIT_CENSUS_FILE, one line each:
 *   start exe=NAME fds=N threads=N nofile=SOFT/HARD fd_list=... other_threads=...
 *   exit exe=NAME fds=N threads=N nofile=SOFT/HARD fd_list=... other_threads=...
 * Launchers in front of the tool (time, prlimit) write lines of their own, told apart by exe. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static int count_entries(const char* dir, char* list, size_t size) {
  DIR* d = opendir(dir);
  if (!d)
    return -1;
  int own = dirfd(d);
  int n = 0;
  size_t used = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.')
      continue;
    if (list && atoi(e->d_name) == own)
      continue; /* the directory stream itself */
    n++;
    if (list && used + 64 < size) {
      /* "N:kind" where kind is the start of the link target (socket, pipe, anon_inode, /path). */
      char link[PATH_MAX], target[48] = "";
      snprintf(link, sizeof link, "%s/%s", dir, e->d_name);
      ssize_t len = readlink(link, target, sizeof target - 1);
      if (len > 0)
        target[len] = 0;
      char* cut = strchr(target, ':');
      if (cut)
        *cut = 0;
      used += (size_t)snprintf(list + used, size - used, "%s:%s,", e->d_name, target);
    }
  }
  closedir(d);
  return n;
}

static void census(const char* when) {
  const char* path = getenv("EXIT_CENSUS_FILE");
  if (!path)
    return;
  char fds[16384] = "";
  int nfd = count_entries("/proc/self/fd", fds, sizeof fds);
  int nthreads = count_entries("/proc/self/task", NULL, 0);
  /* Names of the threads other than the main one, to tell whose they are. */
  char names[2048] = "";
  size_t used = 0;
  DIR* d = opendir("/proc/self/task");
  struct dirent* e;
  while (d && (e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == getpid())
      continue;
    char path[300], comm[32] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* c = fopen(path, "r");
    if (c) {
      if (fgets(comm, sizeof comm, c))
        comm[strcspn(comm, "\n")] = 0;
      fclose(c);
    }
    if (used + 40 < sizeof names)
      used += (size_t)snprintf(names + used, sizeof names - used, "%s,", comm);
  }
  if (d)
    closedir(d);
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  FILE* f = fopen(path, "a");
  if (!f)
    return;
  fprintf(f, "%s exe=%s fds=%d threads=%d nofile=%llu/%llu fd_list=%s other_threads=%s\n", when,
          program_invocation_short_name, nfd, nthreads, (unsigned long long)lim.rlim_cur,
          (unsigned long long)lim.rlim_max, fds, names);
  fclose(f);
}

__attribute__((constructor)) static void at_start(void) {
  census("start");
}
__attribute__((destructor)) static void at_exit_census(void) {
  census("exit");
}
