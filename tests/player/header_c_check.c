/* The host-facing header is plain C. */
#include "zelvo_source.h"

int zelvo_source_header_compiles_as_c(void)
{
    __Zelvo_Sample sample = {0};
    __Zelvo_StreamInfo info = {0};
    Zelvo_Logger logger = 0;
    (void)logger;
    return sample.size + info.width;
}
