// Recording control and capture file naming.
#include "KVController.h"

void KVController::sequenceGrabberStopped()
{
}
