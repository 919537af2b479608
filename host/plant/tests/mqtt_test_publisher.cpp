// A publisher in a process of its own, for the test that kills it: one
// point, read well, published to the broker and prefix it is given. Says
// "connected" on standard output once the broker has accepted it, then
// waits to be killed.
//   mqtt_test_publisher mqtt://127.0.0.1:PORT PREFIX
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/plant/mqtt_publisher.h"
#include "host/plant/point_address.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto plant = std::make_shared<plant::Plant>();
    plant::Point point;
    point.name = "p";
    plant::ParsePointAddress("005C", &point.address);
    point.max_age_ms = 3600000;
    plant->points.push_back(point);
    plant->channels.push_back({"A", {}, 1000, 0, 0, 1});
    auto cache = std::make_shared<plant::ValueCache>(1);
    cache->Store(0, plant::ReadOutcome::Ok({42, 0, 0}, plant::Clock::now()));

    plant::MqttSettings settings;
    std::string error;
    if (!plant::ParseBrokerUrl(argv[1], &settings, &error)) return 2;
    settings.prefix = argv[2];
    plant::MqttPublisher publisher(settings);
    if (!publisher.Start(std::make_shared<const plant::ServedPlant>(plant, cache), &error)) return 1;
    while (!publisher.stats().connected) usleep(1000);
    std::printf("connected\n");
    std::fflush(stdout);
    for (;;) pause();
}
