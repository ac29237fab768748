// pass_serial.cpp - the serial way (see pass.h): read() after read() on one
// thread, each read's bytes reported, then added to the CRC, as they come.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "updcrc.h"

pass_outcome pass_serial(const pass_job &job, pass_outcome from, unsigned char *buffer)
{
    pass_outcome o = from;
    for (;;) {
        const auto got = read(job.fd, buffer, static_cast<unsigned>(job.block_size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            o.failed = true;
        if (got <= 0)
            return o;
        o.done += got;
        if (job.taken)
            job.taken(o.done, job.context);
        o.crc = crc_add(job.shortcrc, buffer, static_cast<std::int32_t>(got), o.crc);
    }
}
