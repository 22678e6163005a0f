function main(config) { return config }
