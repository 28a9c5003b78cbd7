#include "Platform/QVNetwork/libSession/QVServiceHandler.h"

// The two handlers are compiled once, here.
template class QVServiceHandlerImpl<QVTcpSocket, MessageStreamFramer>;
template class QVServiceHandlerImpl<QVUdpSocket, DatagramFramer>;
template class QVStreamFramer<QVTcpSocket>;
template class MessageStreamFramerOf<QVTcpSocket>;
