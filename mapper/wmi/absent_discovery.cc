// The WMI side's discovery, event subscriptions and event handlers until
// they exist: nothing is discovered or subscribed, and a queued event's
// handler leaves the event as it came (the event thread releases it).
#include "mapper/wmi/sarnow_ma.h"

void CSarnowMA::DiscoverAll() {}
void CSarnowMA::Discovery(platform::IWbemClassObject*) {}
void CSarnowMA::AddClassToDatabase(platform::IWbemClassObject*, uint32_t) {}
void CSarnowMA::RegisterForEvents(uint32_t) {}
void CSarnowMA::CancelSubscriptions() {}
void CSarnowMA::OnInstanceCreation(QueuedEvent*) {}
void CSarnowMA::OnInstanceDeletion(QueuedEvent*) {}
void CSarnowMA::OnInstanceModification(QueuedEvent*) {}
void CSarnowMA::OnComponentViewCreation(QueuedEvent*) {}
void CSarnowMA::OnComponentViewDeletion(QueuedEvent*) {}
void CSarnowMA::OnComponentViewModification(QueuedEvent*) {}
