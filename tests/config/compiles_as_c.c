/* compiles_as_c.c - the configuration header is usable from C. */
#include "config/config.h"

int configHeaderCompilesAsC(void);

int configHeaderCompilesAsC(void)
{
    ConfigFile *config = configCreate(CONFIG_LOAD_COPY);
    int flag = configBoolWord("yes");
    configRelease(&config);
    return flag;
}
