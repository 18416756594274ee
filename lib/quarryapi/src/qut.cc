// placeholder until the toolkit lands
#include "quarryapi/qut.h"
