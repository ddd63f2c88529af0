/* A stand-in for libZelvoSource that lacks one function (chosen at build
 * time), for the plug-in's binding. Its creation answers 7, which neither
 * the real library nor the plug-in's own stand-in gives. */
#include "zelvo_source.h"

int Zelvo_Create(Zelvo_TunnelHandle* handle, const char* url)
{
    (void)url;
    *handle = handle;
    return 7;
}
void Zelvo_SetLogger(Zelvo_TunnelHandle handle, Zelvo_Logger logger, void* context)
{
    (void)handle;
    (void)logger;
    (void)context;
}
#ifndef ZVF_FAKE_WITHOUT_OPEN
int Zelvo_Open(Zelvo_TunnelHandle handle)
{
    (void)handle;
    return -1;
}
#endif
int Zelvo_StartStream(Zelvo_TunnelHandle handle, bool video)
{
    (void)handle;
    (void)video;
    return -1;
}
int Zelvo_GetStreamCount(Zelvo_TunnelHandle handle)
{
    (void)handle;
    return -1;
}
int Zelvo_GetStreamInfo(Zelvo_TunnelHandle handle, int index, __Zelvo_StreamInfo* info)
{
    (void)handle;
    (void)index;
    (void)info;
    return -1;
}
#ifndef ZVF_FAKE_WITHOUT_READ_SAMPLE
int Zelvo_ReadSample(Zelvo_TunnelHandle handle, __Zelvo_Sample* sample)
{
    (void)handle;
    (void)sample;
    return -1;
}
#endif
int Zelvo_SendMessage(Zelvo_TunnelHandle handle, int type, const char* data, int length)
{
    (void)handle;
    (void)type;
    (void)data;
    (void)length;
    return -1;
}
void Zelvo_Close(Zelvo_TunnelHandle handle)
{
    (void)handle;
}
void Zelvo_Destroy(Zelvo_TunnelHandle handle)
{
    (void)handle;
}
void Zelvo_FreeLogMsg(const char* text)
{
    (void)text;
}
